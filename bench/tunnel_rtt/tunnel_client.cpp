/*
 * Implements the tunnelling client over one connected UDP socket, whose descriptor the object owns
 * from construction to destruction. Connect opens the socket, asks for a link-layer tunnel and
 * keeps the channel from the answer, and every later request carries that channel. Receive is the
 * only read path. Each waiting method passes what it reads through HandleServerFrame first, so
 * server tunnelling requests are acknowledged and counted whichever method is waiting.
 */
#include "tunnel_rtt/tunnel_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "knx_discovery/utils/knx_codec.h"

namespace bench {
namespace {

namespace knx = knx_discovery::utils;

// Answers go to the source of the request.
const knx::HPAI kRouteBack{knx::kIPv4UDP, {0, 0, 0, 0}, 0};

// Link-layer tunnel: CRI length 4, TUNNEL_CONNECTION, TUNNEL_LINKLAYER, reserved.
const common::Bytes kTunnelCRI = {0x04, knx::kTunnelConnection, 0x02, 0x00};

// L_Data.req, no additional info, standard frame, group destination 1/1/1, GroupValueWrite 1.
const common::Bytes kGroupWrite = {0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00,
                                   0x09, 0x01, 0x01, 0x00, 0x81};

// Returns an already failed Status built from errno, so it must run before anything else can
// change errno.
common::Status Errno(std::string_view what) {
  return common::Fail(common::Errorf("{}: {}", what, std::strerror(errno)));
}

// Negative durations become zero so ppoll returns at once. For example, 1'500'000'000 ns gives {1
// s, 500'000'000 ns}.
timespec ToTimespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = {};
  return timespec{static_cast<time_t>(d.count() / 1'000'000'000),
                  static_cast<long>(d.count() % 1'000'000'000)};
}

}  // namespace

TunnelClient::TunnelClient(int fd) : fd_(fd), buffer_(65536) {}

// The private constructor is only called from Connect after socket() succeeded, so fd_ is closed
// without a check.
TunnelClient::~TunnelClient() {
  ::close(fd_);
}

common::Result<std::unique_ptr<TunnelClient>> TunnelClient::Connect(
    const Target& target, std::chrono::milliseconds timeout) {
  auto to = SocketAddress(target);
  if (!to) return common::Fail(to.error());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(Errno("socket").error());
  // Room for the server's answers to a fast burst (an ACK and a confirmation per request), so
  // that a loss counted here is the server's and not this client's. The forced size needs
  // privileges; the plain one is capped by the system.
  const int room = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  // A connected socket: datagrams from anyone else are not ours.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
    // errno is captured before close, which may overwrite it. The descriptor is closed by hand
    // because no TunnelClient owns it yet.
    auto err = Errno("connect");
    ::close(fd);
    return common::Fail(err.error());
  }
  std::unique_ptr<TunnelClient> client(new TunnelClient(fd));

  auto request = knx::Encode(knx::ConnectRequest{kRouteBack, kRouteBack, kTunnelCRI});
  if (!request) return common::Fail(request.error());
  if (auto sent = client->Send(*request); !sent) return common::Fail(sent.error());
  const auto deadline = Clock::now() + timeout;
  // Frames that fail to decode or are not a connect response are skipped; only the deadline ends
  // the wait.
  while (auto frame = client->Receive(deadline)) {
    auto body = knx::Decode(*frame);
    if (!body) continue;
    if (const auto* response = std::get_if<knx::ConnectResponse>(&*body)) {
      if (response->Status != 0) {
        return common::Fail(common::Errorf("CONNECT_RESPONSE status 0x{:02x}", response->Status));
      }
      client->channel_ = response->ChannelID;
      return client;
    }
  }
  return common::Fail(common::Error("no CONNECT_RESPONSE"));
}

common::Status TunnelClient::Send(const common::Bytes& frame) {
  if (::send(fd_, frame.data(), frame.size(), 0) < 0) return Errno("send");
  return common::Ok();
}

common::Status TunnelClient::SendGroupWrite(std::uint8_t seq) {
  auto frame = knx::Encode(knx::TunnellingRequest{{channel_, seq, 0}, kGroupWrite});
  if (!frame) return common::Fail(frame.error());
  return Send(*frame);
}

std::optional<common::Bytes> TunnelClient::Receive(Clock::time_point deadline) {
  for (;;) {
    // A datagram already queued is returned without waiting; only an empty queue leads to ppoll
    // with the time that is left.
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n >= 0) return common::Bytes(buffer_.begin(), buffer_.begin() + n);
    // EINTR is retried like an empty queue, while any other receive error ends the wait as if the
    // deadline had passed.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    const auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const timespec wait = ToTimespec(left);
    // ppoll waits with nanosecond precision. A result of 0 means the time ran out, while readiness
    // or an error loops back to recv.
    if (::ppoll(&p, 1, &wait, nullptr) == 0) return std::nullopt;
  }
}

bool TunnelClient::HandleServerFrame(common::ByteView frame) {
  auto body = knx::Decode(frame);
  if (!body) return false;
  const auto* request = std::get_if<knx::TunnellingRequest>(&*body);
  if (!request || request->Header.ChannelID != channel_) return false;
  ++server_requests_;
  auto ack = knx::Encode(knx::TunnellingAck{{channel_, request->Header.SequenceCounter, 0}});
  // The acknowledgement echoes the request's sequence counter. A failed encode or send is dropped,
  // yet the request still counts as handled.
  if (ack) (void)Send(*ack);
  return true;
}

common::Status TunnelClient::Pump(Clock::time_point deadline, const AckFn& on_ack,
                                  const std::function<bool()>& stop) {
  while (auto frame = Receive(deadline)) {
    // The time is taken before any handling, so the work of acknowledging does not shift the
    // timestamp given to on_ack.
    const auto at = Clock::now();
    if (HandleServerFrame(*frame)) continue;
    // An acknowledgement is 10 bytes: header, then 04 channel seq status.
    const auto& f = *frame;
    // Frames are matched by raw bytes: the channel is byte 7, and on_ack gets bytes 8 and 9. A
    // frame with 02 09 at bytes 2 and 3 and our channel at byte 6 ends Pump with a failure.
    if (f.size() == 10 && f[2] == 0x04 && f[3] == 0x21 && f[7] == channel_) {
      on_ack(f[8], f[9], at);
    } else if (f.size() >= 8 && f[2] == 0x02 && f[3] == 0x09 && f[6] == channel_) {
      return common::Fail(common::Error("the server ended the tunnel"));
    }
    // stop is consulted only after frames that were not server tunnelling requests. Otherwise Pump
    // returns Ok once the deadline passes.
    if (stop && stop()) break;
  }
  return common::Ok();
}

common::Status TunnelClient::CheckState(std::chrono::milliseconds timeout) {
  auto request = knx::Encode(knx::ConnectionStateRequest{channel_, 0, kRouteBack});
  if (!request) return common::Fail(request.error());
  if (auto sent = Send(*request); !sent) return sent;
  const auto deadline = Clock::now() + timeout;
  // Server requests that arrive meanwhile are acknowledged, and anything else that is not the
  // state response is ignored until the deadline.
  while (auto frame = Receive(deadline)) {
    if (HandleServerFrame(*frame)) continue;
    auto body = knx::Decode(*frame);
    if (!body) continue;
    if (const auto* r = std::get_if<knx::ConnectionStateResponse>(&*body)) {
      if (r->Status != 0)
        return common::Fail(common::Errorf("CONNECTIONSTATE status {}", r->Status));
      return common::Ok();
    }
  }
  return common::Fail(common::Error("no CONNECTIONSTATE_RESPONSE"));
}

common::Status TunnelClient::Disconnect(std::chrono::milliseconds timeout) {
  auto request = knx::Encode(knx::DisconnectRequest{channel_, 0, kRouteBack});
  if (!request) return common::Fail(request.error());
  if (auto sent = Send(*request); !sent) return sent;
  const auto deadline = Clock::now() + timeout;
  while (auto frame = Receive(deadline)) {
    if (HandleServerFrame(*frame)) continue;
    // Any frame with 02 0A at bytes 2 and 3 counts as the response; the channel is not checked.
    if (frame->size() >= 8 && (*frame)[2] == 0x02 && (*frame)[3] == 0x0A) return common::Ok();
  }
  return common::Fail(common::Error("no DISCONNECT_RESPONSE"));
}

}  // namespace bench
