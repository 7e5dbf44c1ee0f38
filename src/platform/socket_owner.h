#pragma once

// Who owns the local socket at the other end of a datagram or a connection. The local servers
// on 127.0.0.1 and the local API carry the customer's bus, and every local user can reach them:
// only the programs of the user running this one may use them.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace platform {

struct SocketAddress {
  boost::asio::ip::address Address;
  std::uint16_t Port = 0;
};

enum class Ownership { kCurrentUser, kOtherUser, kUnknown };

struct SocketOwner {
  Ownership Kind = Ownership::kUnknown;
  // The user ("uid 65534"), or why the owner is unknown.
  std::string Who;
};

// For log lines and errors: "uid 65534" or "unknown: <why>".
std::string Describe(const SocketOwner& owner);

// The owner of the sockets that may have sent a datagram from source to destination (the
// receiving server's bound address; unspecified when it listens on every address). It is the
// current user only when every such socket is this user's and none is this program's own; no
// socket at all (it has closed, or the source is another host) is unknown. Blocks for a kernel
// query: call it off the I/O thread.
SocketOwner DatagramSourceOwner(const SocketAddress& source, const SocketAddress& destination);

// The owner of the live socket at peer that is connected to local (TCP), either end of a
// connection this program holds.
SocketOwner StreamPeerOwner(const SocketAddress& local, const SocketAddress& peer);

}  // namespace platform
