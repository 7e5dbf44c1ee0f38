#pragma once

#include <sys/types.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// The kernel's socket tables of this network namespace.
enum class SocketTable { kUDP, kTCP };

// The user owning the socket bound at address:port, an IPv4 address of this host, as the
// kernel's tables say (/proc/net/<udp|tcp> and their IPv6 twins); none when no such socket is
// open. A socket bound to the very address wins over one bound to the wildcard address (IPv4 or
// dual-stack IPv6) on the same port, which sends from every local address.
std::optional<uid_t> SocketOwner(SocketTable table, const boost::asio::ip::address& address,
                                 std::uint16_t port);

// The same search in the text of one table, in the format of /proc/net/udp (ipv6 false) or
// /proc/net/udp6 (ipv6 true); the TCP tables have the same columns.
std::optional<uid_t> FindSocketOwner(std::string_view table, bool ipv6,
                                     const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace common
