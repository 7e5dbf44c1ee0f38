// hop_forwarder: the least that a bridge of the product's shape can do, to measure it against.
// Two of them make the hop floor:
//
//   tool → UDP → `tool` forwarder → one TCP connection → `home` forwarder → UDP → interface
//
// and the same way back. Each datagram crosses the TCP stream behind its length (two bytes,
// big-endian); nothing else is read or changed, so a tool that asks for answers at the source of
// its datagrams (route-back HPAIs) tunnels through them as through the bridge.
//
//   hop_forwarder home LISTEN_ADDRESS INTERFACE_HOST:PORT READY_FILE
//   hop_forwarder tool LISTEN_ADDRESS HOME_HOST:PORT READY_FILE
//
// home listens for one TCP connection on LISTEN_ADDRESS and sends every datagram to the
// interface from one UDP socket; tool listens for UDP on LISTEN_ADDRESS, connects to home and
// answers the tool's last source address. Each writes its listening port to READY_FILE once it
// can forward, and ends with the TCP connection.

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "net/target.h"

namespace {

constexpr std::size_t kLengthSize = 2;
constexpr std::size_t kMaxDatagram = 65535;

[[noreturn]] void Die(std::string_view what) {
  fmt::print(stderr, "hop_forwarder: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage(std::string_view problem) {
  fmt::print(stderr,
             "hop_forwarder: {}\nusage: hop_forwarder home|tool LISTEN_ADDRESS HOST:PORT "
             "READY_FILE\n",
             problem);
  std::exit(2);
}

sockaddr_in AddressOf(const bench::Target& target) {
  auto address = bench::SocketAddress(target);
  if (!address) Usage(address.error().Message());
  return *address;
}

int Socket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  return fd;
}

void Bind(int fd, const sockaddr_in& address) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Die("bind");
}

// A stream that carries single small frames: each goes out at once rather than waiting to be
// joined with the next.
void NoDelay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) Die("TCP_NODELAY");
}

void WriteReady(const char* file, int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) Die("getsockname");
  std::ofstream(file) << ntohs(local.sin_port) << '\n';
}

void SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) Die("send on the TCP connection");
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// Moves datagrams of udp onto the stream and frames of the stream to peer, until the stream
// ends. Every datagram received makes its source the peer.
void Forward(int udp, int tcp, sockaddr_in peer) {
  std::vector<std::uint8_t> datagram(kLengthSize + kMaxDatagram);
  std::vector<std::uint8_t> stream(4 * (kLengthSize + kMaxDatagram));
  std::size_t buffered = 0;
  std::array<pollfd, 2> polled{{{udp, POLLIN, 0}, {tcp, POLLIN, 0}}};
  for (;;) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    // One datagram per wake-up: the fewest calls for a lone frame, and poll reports the rest of
    // a burst at once.
    if (polled[0].revents != 0) {
      socklen_t length = sizeof peer;
      const ssize_t n = ::recvfrom(udp, datagram.data() + kLengthSize, kMaxDatagram, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&peer), &length);
      if (n >= 0) {
        datagram[0] = static_cast<std::uint8_t>(n >> 8);
        datagram[1] = static_cast<std::uint8_t>(n);
        SendAll(tcp, datagram.data(), kLengthSize + static_cast<std::size_t>(n));
      }
    }
    if (polled[1].revents != 0) {
      const ssize_t n = ::recv(tcp, stream.data() + buffered, stream.size() - buffered, 0);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("recv on the TCP connection");
      }
      buffered += static_cast<std::size_t>(n);
      std::size_t at = 0;
      while (buffered - at >= kLengthSize) {
        const std::size_t size = static_cast<std::size_t>(stream[at] << 8 | stream[at + 1]);
        if (buffered - at < kLengthSize + size) break;
        // A datagram the peer cannot take is lost, as it would be on the way to it.
        ::sendto(udp, stream.data() + at + kLengthSize, size, 0,
                 reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        at += kLengthSize + size;
      }
      std::memmove(stream.data(), stream.data() + at, buffered - at);
      buffered -= at;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Usage("four arguments expected");
  const std::string_view mode = argv[1];
  if (mode != "home" && mode != "tool") Usage(fmt::format("unknown mode {:?}", mode));
  const sockaddr_in listen = AddressOf(bench::Target{argv[2], 0});
  auto peer_target = bench::ParseTarget(argv[3]);
  if (!peer_target) Usage(peer_target.error().Message());
  const sockaddr_in peer = AddressOf(*peer_target);

  const int udp = Socket(SOCK_DGRAM);
  if (mode == "home") {
    const int listener = Socket(SOCK_STREAM);
    Bind(listener, listen);
    if (::listen(listener, 1) != 0) Die("listen");
    WriteReady(argv[4], listener);
    const int tcp = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (tcp < 0) Die("accept");
    ::close(listener);
    NoDelay(tcp);
    // Only the interface's answers are taken.
    if (::connect(udp, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      Die("connect to the interface");
    }
    Forward(udp, tcp, peer);
    return 0;
  }
  const int tcp = Socket(SOCK_STREAM);
  if (::connect(tcp, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    Die("connect to the home forwarder");
  }
  NoDelay(tcp);
  Bind(udp, listen);
  WriteReady(argv[4], udp);
  // No tool has spoken yet; whatever the home sends before is dropped.
  Forward(udp, tcp, sockaddr_in{});
  return 0;
}
