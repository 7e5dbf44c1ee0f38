#pragma once

// A minimal KNXnet/IP tunnelling client for measurements: one UDP socket, one tunnel, frames
// built and read with the project's codec. Acknowledges the server's own tunnelling requests
// (confirmations) as they come, so the server never repeats or drops the tunnel. Its HPAIs are
// route-back (0.0.0.0:0), as a tool's behind address translation: every answer goes to the
// source of its datagrams, so it tunnels the same way straight to a server, through the
// application and through plain forwarders (the hop floor).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/text.h"
#include "net/target.h"

namespace bench {

class TunnelClient {
 public:
  using Clock = std::chrono::steady_clock;
  // Called for every TUNNELLING_ACK of our channel: its sequence counter and status.
  using AckFn = std::function<void(std::uint8_t seq, std::uint8_t status, Clock::time_point at)>;

  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Opens the socket and the tunnel (link layer); fails when no CONNECT_RESPONSE with status 0
  // arrives within timeout.
  static common::Result<std::unique_ptr<TunnelClient>> Connect(const Target& target,
                                                               std::chrono::milliseconds timeout);

  // Sends one TUNNELLING_REQUEST carrying a group write (L_Data.req) with the sequence counter.
  common::Status SendGroupWrite(std::uint8_t seq);
  // Handles what arrives until deadline; calls on_ack for each acknowledgement. Returns early
  // once stop() is true after a frame was handled.
  common::Status Pump(Clock::time_point deadline, const AckFn& on_ack,
                      const std::function<bool()>& stop = {});
  // CONNECTIONSTATE_REQUEST and its response; fails on timeout or a non-zero status.
  common::Status CheckState(std::chrono::milliseconds timeout);
  // DISCONNECT_REQUEST; waits for the response up to timeout.
  common::Status Disconnect(std::chrono::milliseconds timeout);

  std::uint8_t Channel() const { return channel_; }
  // Server tunnelling requests acknowledged so far.
  std::uint64_t ServerRequests() const { return server_requests_; }

 private:
  explicit TunnelClient(int fd);
  common::Status Send(const common::Bytes& frame);
  // One datagram if any arrives before deadline.
  std::optional<common::Bytes> Receive(Clock::time_point deadline);
  // Acknowledges a tunnelling request of the server; true when frame was one.
  bool HandleServerFrame(common::ByteView frame);

  int fd_;
  std::uint8_t channel_ = 0;
  std::uint64_t server_requests_ = 0;
  common::Bytes buffer_;
};

}  // namespace bench
