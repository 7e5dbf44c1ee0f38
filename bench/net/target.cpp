/*
 * Turns HOST:PORT text into a Target and a Target into an IPv4 socket address; ParseTarget checks
 * only the port, and SocketAddress refuses any host that inet_pton cannot read as IPv4.
 */
#include "net/target.h"

#include <arpa/inet.h>

#include <charconv>

namespace bench {

common::Result<Target> ParseTarget(std::string_view text) {
  // Splitting at the last colon keeps earlier colons in the host, so "a:b:80" gives host "a:b" and
  // port 80, which SocketAddress then refuses.
  const auto colon = text.rfind(':');
  unsigned port = 0;
  if (colon == std::string_view::npos) {
    return common::Fail(common::Errorf("{:?} is not HOST:PORT", text));
  }
  const auto digits = text.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return common::Fail(common::Errorf("{:?}: bad port", text));
  }
  return Target{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

common::Result<sockaddr_in> SocketAddress(const Target& target) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.Port);
  if (::inet_pton(AF_INET, target.Host.c_str(), &address.sin_addr) != 1) {
    return common::Fail(common::Errorf("{:?} is not an IPv4 address", target.Host));
  }
  return address;
}

}  // namespace bench
