/*
 * Converts between UDPEndpoint and Asio's udp::endpoint, carrying IPv6 zones across as Asio scope
 * ids. ToAsio uses the IPv4 form when there is one, and FromAsio turns a scope back into an
 * interface name where the system knows one, or into a decimal number otherwise.
 */
#include "udp_server/asio_endpoint.h"

#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace udp_server {

namespace ip = boost::asio::ip;

ip::udp::endpoint ToAsio(const UDPEndpoint& endpoint) {
  if (const auto v4 = endpoint.Address.To4()) {
    return {ip::address_v4(*v4), endpoint.Port};
  }
  if (endpoint.Address.Empty()) return {ip::address_v4::any(), endpoint.Port};
  ip::address_v6::bytes_type bytes{};
  std::copy_n(endpoint.Address.Bytes().begin(), bytes.size(), bytes.begin());
  unsigned long scope = 0;
  if (!endpoint.Zone.empty()) {
    // The zone is tried first as an interface name; if no interface has that name, it is read as a
    // decimal index, and text that is not a number leaves scope 0.
    scope = ::if_nametoindex(endpoint.Zone.c_str());
    if (scope == 0) {
      const auto& zone = endpoint.Zone;
      std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    }
  }
  return {ip::address_v6(bytes, static_cast<ip::scope_id_type>(scope)), endpoint.Port};
}

UDPEndpoint FromAsio(const ip::udp::endpoint& endpoint) {
  UDPEndpoint out;
  out.Port = endpoint.port();
  const ip::address address = endpoint.address();
  if (address.is_v4()) {
    out.Address = IPAddress::FromV4(address.to_v4().to_bytes());
    return out;
  }
  const ip::address_v6 v6 = address.to_v6();
  out.Address = IPAddress::FromV6(v6.to_bytes());
  // Scope 0 means no zone, so Zone stays empty; scope 2 with no interface at that index becomes
  // Zone "2".
  if (v6.scope_id() != 0) {
    char name[IF_NAMESIZE] = {};
    out.Zone =
        ::if_indextoname(v6.scope_id(), name) ? std::string(name) : std::to_string(v6.scope_id());
  }
  return out;
}

}  // namespace udp_server
