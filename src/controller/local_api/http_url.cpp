/*
 * Splits an absolute http or https URL into scheme, host, port and request target, and rebuilds
 * the Host header from those parts.
 */
#include "controller/local_api/http_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "controller/base/errors.h"

namespace controller {
namespace {

// Only the text side is lowered before comparing, so prefix must be written in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char expected, char got) {
           return std::tolower(static_cast<unsigned char>(got)) == expected;
         });
}

// Up to five digits, all consumed, within 1..65535; "0", "65536", "80a" and "+80" fail.
bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

std::string HTTPURL::HostHeader() const {
  // A colon in Host can only come from an IPv6 literal, so the brackets go back on: Host "::1"
  // with Port "8443" over TLS gives "[::1]:8443", with Port "443" just "[::1]".
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  const bool defaultPort = TLS ? Port == "443" : Port == "80";
  return defaultPort ? host : host + ":" + Port;
}

common::Result<HTTPURL> ParseHTTPURL(std::string_view url) {
  HTTPURL out;
  std::string_view rest;
  if (StartsWithNoCase(url, "https://")) {
    out.TLS = true;
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return common::Fail(common::Wrapf(ErrInvalid, "unsupported URL scheme in {:?}", url));
  }
  // The fragment is never sent, so it is dropped before authority and target are split.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  const auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) {
    return common::Fail(common::Wrapf(ErrInvalid, "user information in URL {:?}", url));
  }

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return common::Fail(common::Wrapf(ErrInvalid, "unclosed IPv6 literal in URL {:?}", url));
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return common::Fail(common::Wrapf(ErrInvalid, "bad host in URL {:?}", url));
      }
      port = after.substr(1);
    }
  } else {
    // The last colon separates the port: "h:8080" gives host "h" and port "8080"; "h:" leaves an
    // empty port, which becomes the scheme default below.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return common::Fail(common::Wrapf(ErrInvalid, "no host in URL {:?}", url));
  if (port.empty()) port = out.TLS ? "443" : "80";
  if (!ValidPort(port)) {
    return common::Fail(common::Wrapf(ErrInvalid, "bad port {:?} in URL {:?}", port, url));
  }

  out.Host = std::string(host);
  out.Port = std::string(port);
  out.Target = target.empty()          ? "/"
               : target.front() == '?' ? "/" + std::string(target)
                                       : std::string(target);
  return out;
}

}  // namespace controller
