/*
 * Decides whether a datagram's loopback IPv4 source belongs to this process's effective user. Each
 * source is looked up once in the system's UDP socket table, and the answer is cached.
 */
#include "udp_server/peer_owner.h"

#include <unistd.h>

#include "common/socket_owner.h"

namespace udp_server {

OwnUserFilter::Verdict OwnUserFilter::Check(const boost::asio::ip::udp::endpoint& source) {
  // Non-loopback and IPv6 sources get the default verdict, which allows them.
  if (!source.address().is_v4() || !source.address().to_v4().is_loopback()) return {};
  const std::uint64_t key = std::uint64_t{source.address().to_v4().to_uint()} << 16 | source.port();
  if (const auto it = allowed_.find(key); it != allowed_.end()) return {it->second, false, {}};
  const std::optional<uid_t> owner =
      common::SocketOwner(common::SocketTable::kUDP, source.address(), source.port());
  const bool allowed = owner && *owner == ::geteuid();
  // A full cache is emptied whole rather than trimmed.
  if (allowed_.size() >= kRemembered) allowed_.clear();
  allowed_.emplace(key, allowed);
  return {allowed, !allowed, owner};
}

}  // namespace udp_server
