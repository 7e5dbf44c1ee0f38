#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// An HTTP proxy taken from the environment. Display is its address without credentials, the
// only form of it that goes into log lines and errors.
struct Proxy {
  std::string Host;
  std::string Port;
  std::string Authorization;  // "Basic ..." when the proxy URL carries credentials
  std::string Display;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// The proxy for a request with scheme (http, https, ws, wss) to host, by the common rules:
// https and wss take https_proxy, http and ws take http_proxy, both fall back to all_proxy (each
// name in lower case first, then upper case); none for a loopback host or a host that no_proxy
// names ("*", the host itself, or a domain it lies in: "example.com" and ".example.com" both
// cover "relay.example.com"; ports are ignored). A proxy URL whose scheme is not http is an
// error, as is one without a host.
Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host,
                                      const EnvironmentLookup& lookup = ::getenv);

// Asks the proxy that stream is connected to for a tunnel to host:port (CONNECT). done runs
// once, with no error when the proxy answered 2xx; the stream then carries the tunnel. Refusals
// and closed connections name the proxy and what it answered.
void AsyncProxyTunnel(boost::beast::tcp_stream& stream, const Proxy& proxy, std::string host,
                      std::string port, std::function<void(std::optional<Error>)> done);

}  // namespace common
