/*
 * Chooses an HTTP proxy for a connection from the usual proxy environment variables and opens a
 * CONNECT tunnel through it. ProxyFor skips loopback hosts, picks https_proxy or http_proxy by
 * scheme with all_proxy as fallback, and honours no_proxy through Bypassed. It hands the URL to
 * ParseProxy, which yields host, port, optional Basic credentials and a display form.
 * AsyncProxyTunnel writes a CONNECT on an already connected stream and reads the answer's header.
 * It reports through done either nullopt for a 2xx answer or an error naming proxy and target. A
 * shared Tunnel keeps request, buffer and parser alive across both steps.
 */
#include "common/proxy.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <memory>

#include "common/base64.h"
#include "common/loopback_host.h"
#include "common/text.h"

namespace common {
namespace {

namespace http = boost::beast::http;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The first of the variables set to a non-empty value, each in lower case, then upper case.
std::string Variable(const EnvironmentLookup& lookup, std::initializer_list<const char*> names) {
  // For {"https_proxy", "all_proxy"} the order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY;
  // a variable set to an empty string is skipped.
  for (const char* name : names) {
    const std::string upper = [&] {
      std::string text(name);
      std::ranges::transform(text, text.begin(),
                             [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return text;
    }();
    for (const std::string& variant : {std::string(name), upper}) {
      if (const char* value = lookup(variant.c_str()); value != nullptr && *value != '\0') {
        return value;
      }
    }
  }
  return {};
}

// "[::1]:8080" gives "::1" and "host.test:80" gives "host.test"; a bare "::1" has two colons and
// is kept whole.
std::string_view WithoutPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    return close == std::string_view::npos ? entry : entry.substr(1, close - 1);
  }
  if (std::ranges::count(entry, ':') == 1) return entry.substr(0, entry.find(':'));
  return entry;
}

// Entries are comma-separated and trimmed, and "*" bypasses every host.
bool Bypassed(std::string_view host, const std::string& noProxy) {
  const std::string name = Lower(host);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) {
      entry.remove_suffix(1);
    }
    if (entry == "*") return true;
    std::string domain = Lower(WithoutPort(entry));
    // " .Corp.test:8080 " becomes "corp.test", which matches "corp.test" and "a.corp.test" but not
    // "xcorp.test"; an entry that ends up empty, as between ",,", is skipped.
    if (domain.starts_with('.')) domain.erase(0, 1);
    if (domain.empty()) continue;
    if (name == domain || name.ends_with("." + domain)) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "p%40ss" becomes "p@ss"; a '%' without two hex digits after it is kept as it stands.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<Proxy> ParseProxy(std::string_view url) {
  std::string_view rest = url;
  // A URL with no scheme is taken as http; the error for any other scheme shows the scheme alone,
  // never the rest of the URL.
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (Lower(rest.substr(0, scheme)) != "http") {
      return Fail(Errorf("proxy {:?}: only http:// proxies are supported",
                         std::string(rest.substr(0, scheme)) + "://..."));
    }
    rest.remove_prefix(scheme + 3);
  }
  // A path after the address is dropped.
  rest = rest.substr(0, rest.find('/'));
  Proxy proxy;
  // The last '@' ends the credentials, and the first colon within them splits user from password,
  // so a password may hold colons.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    const std::string user = PercentDecoded(credentials.substr(0, colon));
    const std::string password = colon == std::string_view::npos
                                     ? std::string()
                                     : PercentDecoded(credentials.substr(colon + 1));
    // The header value is the base64 of "user:password" after percent-decoding; a missing password
    // leaves "user:".
    proxy.Authorization = "Basic " + Base64Encode(AsBytes(user + ":" + password));
    rest.remove_prefix(at + 1);
  }
  // A bracketed host is IPv6; after ']' only a ":port" is read.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Error("proxy address: unclosed '['"));
    proxy.Host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) proxy.Port = std::string(rest.substr(1));
  } else {
    const auto colon = rest.find(':');
    proxy.Host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) proxy.Port = std::string(rest.substr(colon + 1));
  }
  if (proxy.Host.empty()) return Fail(Error("proxy address names no host"));
  if (proxy.Port.empty()) proxy.Port = "80";
  const bool v6 = proxy.Host.find(':') != std::string::npos;
  proxy.Display = "http://" + (v6 ? "[" + proxy.Host + "]" : proxy.Host) + ":" + proxy.Port;
  return proxy;
}

// Holds all the state of one CONNECT exchange. stream is a reference, so the caller's stream must
// outlive the operation.
struct Tunnel {
  Tunnel(boost::beast::tcp_stream& s, std::string proxy, std::string to,
         std::function<void(std::optional<Error>)> then)
      : stream(s), display(std::move(proxy)), target(std::move(to)), done(std::move(then)) {}

  boost::beast::tcp_stream& stream;
  std::string display;
  std::string target;
  std::function<void(std::optional<Error>)> done;
  http::request<http::empty_body> request;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;

  Error Failed(std::string_view what) const {
    return Errorf("proxy {}: CONNECT {}: {}", display, target, what);
  }
};

}  // namespace

Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host,
                                      const EnvironmentLookup& lookup) {
  // An empty optional means connect directly; an error comes only from a proxy URL that cannot be
  // parsed.
  if (IsLoopbackHost(host)) return std::optional<Proxy>();
  const std::string kind = Lower(scheme);
  // https and wss use https_proxy, and every other scheme uses http_proxy.
  const bool secure = kind == "https" || kind == "wss";
  const std::string url = Variable(lookup, {secure ? "https_proxy" : "http_proxy", "all_proxy"});
  if (url.empty() || Bypassed(host, Variable(lookup, {"no_proxy"}))) {
    return std::optional<Proxy>();
  }
  auto proxy = ParseProxy(url);
  if (!proxy) return Fail(proxy.error());
  return std::optional<Proxy>(*std::move(proxy));
}

void AsyncProxyTunnel(boost::beast::tcp_stream& stream, const Proxy& proxy, std::string host,
                      std::string port, std::function<void(std::optional<Error>)> done) {
  // An IPv6 host is bracketed, so the target and Host header read like "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  auto tunnel = std::make_shared<Tunnel>(
      stream, proxy.Display, (v6 ? "[" + host + "]" : host) + ":" + port, std::move(done));
  tunnel->request.method(http::verb::connect);
  tunnel->request.target(tunnel->target);
  tunnel->request.version(11);
  tunnel->request.set(http::field::host, tunnel->target);
  if (!proxy.Authorization.empty()) {
    tunnel->request.set(http::field::proxy_authorization, proxy.Authorization);
  }
  // A CONNECT answer has no body, whatever its headers say.
  tunnel->parser.skip(true);
  // Each handler captures tunnel by value, and that copy is what keeps request, buffer and parser
  // alive until done runs.
  http::async_write(
      stream, tunnel->request, [tunnel](const boost::system::error_code& ec, std::size_t) {
        if (ec) return tunnel->done(tunnel->Failed(ec.message()));
        http::async_read_header(
            tunnel->stream, tunnel->buffer, tunnel->parser,
            [tunnel](const boost::system::error_code& e, std::size_t) {
              // The proxy closed the connection before any header arrived.
              if (e == http::error::end_of_stream) {
                return tunnel->done(tunnel->Failed("connection closed before an answer"));
              }
              if (e) return tunnel->done(tunnel->Failed(e.message()));
              const auto& answer = tunnel->parser.get();
              if (answer.result_int() / 100 != 2) {
                return tunnel->done(tunnel->Failed(
                    fmt::format("{} {}", answer.result_int(), std::string_view(answer.reason()))));
              }
              tunnel->done(std::nullopt);
            });
      });
}

}  // namespace common
