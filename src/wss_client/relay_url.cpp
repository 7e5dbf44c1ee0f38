/*
 * Splits a ws or wss URL into the parts a dial needs, and builds the header list for the upgrade
 * request. ParseRelayURL reads the scheme, then the authority up to the first "/" or "?", then the
 * host and optional port, and rejects anything it cannot place. RequestHeaders passes each
 * free-text value through HeaderValue.
 */
#include "wss_client/relay_url.h"

#include <algorithm>
#include <cctype>

namespace wss_client {
namespace {

common::Error Malformed(std::string_view url) {
  return common::Errorf("malformed ws or wss URL \"{}\"", url);
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line break in a header value would end the header early and let the rest of the value be
// read as further headers; like other HTTP clients, turn each into a blank.
std::string HeaderValue(std::string value) {
  std::replace_if(
      value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return value;
}

}  // namespace

common::Result<RelayURL> ParseRelayURL(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return common::Fail(Malformed(url));
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  RelayURL out;
  if (scheme == "wss") {
    out.Secure = true;
  } else if (scheme != "ws") {
    return common::Fail(Malformed(url));
  }
  const std::string_view rest = url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_start);
  out.Target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (out.Target.front() == '?') out.Target.insert(out.Target.begin(), '/');
  // An "@" marks user information, which is refused outright.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return common::Fail(Malformed(url));
  }

  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Fail(Malformed(url));
    // For "[::1]:8443" the host is "::1" and the port is "8443"; "[]" leaves the host empty, which
    // fails below.
    out.Host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Fail(Malformed(url));
      port = after.substr(1);
    }
  } else {
    // The last colon splits host from port, so "relay.test:8080" gives port "8080"; a trailing
    // colon leaves the port empty, and the default is used.
    const auto colon = authority.rfind(':');
    out.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.Host.empty()) return common::Fail(Malformed(url));
  if (!port.empty() && !IsDigits(port)) return common::Fail(Malformed(url));
  // The authority is kept as written, brackets and port included, for the Host header.
  out.HostHeader = std::string(authority);
  out.Port = port.empty() ? (out.Secure ? "443" : "80") : std::string(port);
  return out;
}

HeaderList RequestHeaders(const ClientParams& params, const std::string& token,
                          const std::string& client_id) {
  // Authorization carries the token as given, with no prefix added; the protocol version is a
  // formatted number, so it skips HeaderValue.
  return {
      {"Authorization", HeaderValue(token)},
      {"X-Application-Version", HeaderValue(params.ApplicationVersion)},
      {"X-Client-ID", HeaderValue(client_id)},
      {"X-QX-Protocol-Version", std::to_string(EffectiveProtocolVersion(params.ProtocolVersion))},
      {"X-QX-Application-Version", HeaderValue(params.ApplicationVersion)},
  };
}

}  // namespace wss_client
