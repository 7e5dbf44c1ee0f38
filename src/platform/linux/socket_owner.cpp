/*
 * Decides which user owns the socket at the far end of a local datagram or TCP connection, using
 * the kernel lists from linux_diag. DatagramSourceOwner lists every UDP socket and passes them to
 * JudgeDatagramSource, together with the effective uid and OwnSocket, which scans /proc/self/fd.
 * StreamPeerOwner finds the peer's side of the connection by swapping local and peer. Any failed
 * kernel query becomes kUnknown carrying the error text.
 */
#include "platform/socket_owner.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <memory>
#include <string_view>

#include "platform/linux/datagram_source.h"

namespace platform {
namespace linux_diag {
namespace {

namespace ip = boost::asio::ip;

bool Wildcard(const SocketRow& row, const ip::address& source) {
  if (!row.Local.Address.is_unspecified()) return false;
  // An IPv4 socket takes no IPv6 traffic; an IPv6 one takes IPv4 unless it is IPv6-only.
  if (row.Local.Address.is_v4()) return source.is_v4();
  return source.is_v6() || !row.V6Only;
}

bool CouldHaveSent(const SocketRow& row, const SocketAddress& source,
                   const SocketAddress& destination, bool& wildcard) {
  if (row.TimeWait || row.Local.Port != source.Port) return false;
  wildcard = Wildcard(row, source.Address);
  if (!wildcard && row.Local.Address != source.Address) return false;
  // Remote port 0 marks an unconnected socket, which can send to any destination.
  if (row.Remote.Port == 0) return true;
  return row.Remote.Port == destination.Port &&
         (destination.Address.is_unspecified() || row.Remote.Address == destination.Address);
}

std::string UserText(uid_t uid) {
  return fmt::format("uid {}", uid);
}

}  // namespace

// The first candidate of another uid ends the scan with kOtherUser, whatever comes after it.
// ownSocket is asked only about this user's wildcard rows. For example, on one port this program's
// own wildcard socket is skipped, and another user's bound socket gives kOtherUser.
SocketOwner JudgeDatagramSource(std::span<const SocketRow> rows, const SocketAddress& source,
                                const SocketAddress& destination, uid_t self,
                                const std::function<bool(ino_t)>& ownSocket) {
  bool any = false;
  for (const SocketRow& row : rows) {
    bool wildcard = false;
    if (!CouldHaveSent(row, source, destination, wildcard)) continue;
    if (row.Uid != self) return {Ownership::kOtherUser, UserText(row.Uid)};
    if (wildcard && ownSocket(row.Inode)) continue;
    any = true;
  }
  if (!any) return {Ownership::kUnknown, "no socket sends from there"};
  return {Ownership::kCurrentUser, UserText(self)};
}

}  // namespace linux_diag

namespace {

// Whether inode is one of this process's open sockets ("socket:[inode]" in /proc/self/fd).
bool OwnSocket(ino_t inode) {
  // The directory is read afresh on every call. If it cannot be opened the answer is false, so an
  // own wildcard socket is then counted as a candidate.
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/proc/self/fd"), ::closedir);
  if (!folder) return false;
  const int self = ::dirfd(folder.get());
  std::array<char, 64> target{};
  while (const dirent* entry = ::readdir(folder.get())) {
    // readlinkat writes no terminating NUL, so n is the length. Entries such as "." and ".." fail
    // here and are skipped, and links longer than 64 bytes are cut short, which makes them fail
    // the ']' test.
    const ssize_t n = ::readlinkat(self, entry->d_name, target.data(), target.size());
    if (n <= 0) continue;
    const std::string_view link(target.data(), static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    ino_t found = 0;
    const auto digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    // The digits must parse completely and match; "socket:[12345]" yields 12345.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), found);
    if (ec == std::errc() && end == digits.data() + digits.size() && found == inode) return true;
  }
  return false;
}

}  // namespace

SocketOwner DatagramSourceOwner(const SocketAddress& source, const SocketAddress& destination) {
  const auto rows = linux_diag::ListUDPSockets();
  if (!rows) return {Ownership::kUnknown, rows.error().Message()};
  return linux_diag::JudgeDatagramSource(*rows, source, destination, ::geteuid(), OwnSocket);
}

SocketOwner StreamPeerOwner(const SocketAddress& local, const SocketAddress& peer) {
  // The wanted row is the peer's socket, bound at peer and connected to local, hence the swapped
  // arguments.
  const auto row = linux_diag::FindTCPSocket(peer, local);
  if (!row) return {Ownership::kUnknown, row.error().Message()};
  // A closing connection's TIME_WAIT remnant lists root as its owner and sends nothing.
  if (!*row || (*row)->TimeWait) return {Ownership::kUnknown, "no such connection"};
  const uid_t uid = (*row)->Uid;
  return {uid == ::geteuid() ? Ownership::kCurrentUser : Ownership::kOtherUser,
          fmt::format("uid {}", uid)};
}

}  // namespace platform
