#pragma once

#include <sys/types.h>

#include <functional>
#include <span>

#include "platform/linux/socket_diag.h"

namespace platform::linux_diag {

// Judges the sockets that could have sent a datagram from source to destination: those on the
// source's port bound to its very address or to a wildcard that takes it, and not connected
// elsewhere. Sockets may share a port (SO_REUSEADDR), so every one of them must be self's; a
// wildcard socket of this program (ownSocket) never counts, or a closed socket of someone else
// would pass as this program's multicast responder.
SocketOwner JudgeDatagramSource(std::span<const SocketRow> rows, const SocketAddress& source,
                                const SocketAddress& destination, uid_t self,
                                const std::function<bool(ino_t)>& ownSocket);

}  // namespace platform::linux_diag
