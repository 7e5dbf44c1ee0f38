#pragma once

// The kernel's socket lists, through NETLINK_SOCK_DIAG: one query by the exact four addresses
// for TCP, one list per family for UDP. Microseconds, against a read and parse of the whole
// /proc/net table.

#include <sys/types.h>

#include <optional>
#include <vector>

#include "common/error.h"
#include "platform/socket_owner.h"

namespace platform::linux_diag {

struct SocketRow {
  SocketAddress Local;
  // Unspecified with port 0 for a socket that is not connected.
  SocketAddress Remote;
  // An IPv6 socket that takes no IPv4 traffic.
  bool V6Only = false;
  bool TimeWait = false;
  uid_t Uid = 0;
  ino_t Inode = 0;
};

// Every UDP socket of this network namespace, IPv4 and IPv6.
common::Result<std::vector<SocketRow>> ListUDPSockets();

// The TCP socket bound at local and connected to remote, if the kernel has one.
common::Result<std::optional<SocketRow>> FindTCPSocket(const SocketAddress& local,
                                                       const SocketAddress& remote);

}  // namespace platform::linux_diag
