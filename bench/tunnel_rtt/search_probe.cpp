/*
 * Sends one multicast search request from a chosen local IPv4 address and times the answers that
 * come back on the same socket. Search binds a fresh UDP socket to that address with a
 * kernel-chosen port and puts that address and port into the request. It then sends the request to
 * the group and reads answers until enough of them match the name prefix or the timeout passes.
 * Socket only owns the descriptor, so every early return closes it.
 */
#include "tunnel_rtt/search_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "knx_discovery/utils/knx_codec.h"

namespace bench {
namespace {

namespace knx = knx_discovery::utils;
using Clock = std::chrono::steady_clock;

// Datagrams shorter than 68 bytes (38 + 30) are skipped. The name compared is always the whole
// 30-byte field from this offset, so only a prefix test makes sense on it.
constexpr std::size_t kNameOffset = 38;
constexpr std::size_t kNameLength = 30;

common::Error Errno(std::string_view what) {
  return common::Errorf("{}: {}", what, std::strerror(errno));
}

// Closes its descriptor once, on destruction, and copying is deleted so there is never a second
// owner; fd_ is negative when socket() failed.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

common::Result<SearchResult> Search(const std::string& from, std::string_view name_prefix,
                                    long expect, std::chrono::milliseconds timeout) {
  Socket socket;
  if (socket.fd() < 0) return common::Fail(Errno("socket"));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) {
    return common::Fail(common::Errorf("{:?} is not an IPv4 address", from));
  }
  // A thousand answers in a burst need more room than the default receive buffer; the forced
  // size needs privileges, the plain one is capped by the system.
  const int room = 16 << 20;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return common::Fail(Errno("bind"));
  }
  // bind picked the port because sin_port was left zero; getsockname reads it back so the request
  // can name it.
  socklen_t len = sizeof local;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  // Loopback also delivers the request to listeners on this host. IP_MULTICAST_IF sends it out of
  // the interface that owns the bound address.
  const unsigned char loop = 1;
  ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);

  knx::HPAI self{knx::kIPv4UDP, {}, ntohs(local.sin_port)};
  std::memcpy(self.Address.data(), &local.sin_addr, 4);
  auto request = knx::Encode(knx::SearchRequest{self});
  if (!request) return common::Fail(request.error());
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(3671);
  ::inet_pton(AF_INET, "224.0.23.12", &group.sin_addr);

  SearchResult result;
  std::array<std::uint8_t, 2048> buffer{};
  const auto sent_at = Clock::now();
  if (::sendto(socket.fd(), request->data(), request->size(), 0,
               reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
    return common::Fail(Errno("sendto"));
  }
  const auto deadline = sent_at + timeout;
  // The drain below never checks expect, so Matching can end above it when several answers arrive
  // together.
  while (result.Matching < expect) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{socket.fd(), POLLIN, 0};
    // duration_cast truncates, so the extra millisecond keeps poll from waking just short of the
    // deadline. A timeout or an interrupted poll returns to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    // Drain everything queued before looking at the clock again.
    for (;;) {
      const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      const auto at = Clock::now();
      const auto size = static_cast<std::size_t>(n);
      if (size < kNameOffset + kNameLength || buffer[2] != 0x02 || buffer[3] != 0x02) continue;
      ++result.Responses;
      const std::string_view name(reinterpret_cast<const char*>(buffer.data()) + kNameOffset,
                                  kNameLength);
      if (!name.starts_with(name_prefix)) continue;
      const double ms = std::chrono::duration<double, std::milli>(at - sent_at).count();
      // The first match sees 0 here and sets FirstMs, and every match moves LastMs. For example,
      // matches at 3.1 and 7.4 ms give FirstMs 3.1, LastMs 7.4 and Matching 2.
      if (result.Matching++ == 0) result.FirstMs = ms;
      result.LastMs = ms;
    }
  }
  // Running out of time is not an error: the counts say how many answers matched.
  return result;
}

}  // namespace bench
