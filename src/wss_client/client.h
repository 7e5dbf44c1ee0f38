#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/time_text.h"
#include "wss_client/latency.h"
#include "wss_client/lifetime.h"
#include "wss_client/message_handler.h"
#include "wss_client/params.h"
#include "wss_client/traffic.h"
#include "wss_client/typed_message.h"

namespace wss_client {

inline const std::string kStateDisconnected = "disconnected";
inline const std::string kStateConnecting = "connecting";
inline const std::string kStateConnected = "connected";
inline const std::string kStateReconnecting = "reconnecting";

// What HandleTypedMessage made of a raw frame.
struct HandledMessage {
  bool Handled = false;
  std::uint16_t Type = 0;
  common::Bytes Content;
};

// The WebSocket connection of one binding to the relay: dials with the connection token,
// redials with back-off, gives up for good once the token has expired, keeps the connection
// alive, measures latency, counts traffic and hands received frames to its MessageHandler.
//
// All socket work runs on the shared I/O runtime. Operations that report a write's outcome
// (the Send operations, SendPing, Stop) wait for it on the calling thread, so they belong on
// caller or task threads; called from an I/O thread they queue their writes and return
// without waiting for them.
class Client {
 public:
  Client(std::string url, ClientParams params);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetMessageHandler(std::shared_ptr<MessageHandler> handler);
  // Takes effect at the next dial.
  void SetInsecureSkipVerify(bool insecure);

  // Starts the connection loop unless it runs already and returns within about 100 ms; the
  // connection is made in the background. With parent, the client's lifetime becomes a child of
  // it when a new one is made, so raising parent stops the client.
  common::Status Connect(AuthTokenGetter token_getter,
                         std::optional<Lifetime> parent = std::nullopt);
  // Ends every loop, closes the connection and waits for the connection loop. Always succeeds.
  common::Status Stop();

  // A send waits until the frame is written, except on the client's I/O thread (a receive
  // loop that forwards at once): there it only queues the frame and answers whether the queue
  // took it, and a write that fails later is logged when it does.
  static bool SendOnlyQueues();
  common::Status SendMessage(common::ByteView frame);
  // The same for a frame the caller hands over: it is queued without a copy.
  common::Status SendMessage(common::Bytes&& frame);
  common::Status SendRawMessage(common::ByteView frame);
  common::Status SendUDPMessage(common::ByteView payload);
  // Up to three attempts, 200 ms and 400 ms apart.
  common::Status SendAddressedUDPMessage(std::string_view address, common::ByteView payload);
  // Adds "client_id" and "timestamp" to metadata itself.
  common::Status SendMetadata(Metadata& metadata);
  common::Status SendKNXDiscovery(common::ByteView data);
  common::Status SendDisconnect(common::ByteView data);
  common::Status SendDisconnectWithData(common::Time issued_at, std::string_view reason);
  // Sends one frame and returns the content of the next frame received (other than types 2 and
  // 3), or fails after timeout.
  common::Result<common::Bytes> SendAndReceiveTypedMessage(std::uint16_t type,
                                                           common::ByteView content,
                                                           std::chrono::nanoseconds timeout);
  // Protocol self-test: metadata, a raw ping, a UDP frame and a discovery frame.
  common::Status TestTypedProtocol();

  // Decodes a frame and logs what it is; a pong is handled as a latency answer.
  HandledMessage HandleTypedMessage(common::ByteView raw);

  std::string GetConnectionState() const;
  bool IsRunning() const;
  bool IsConnected() const;
  bool IsTerminallyDisconnected() const;
  const std::string& ID() const;
  const std::string& ConnectionURL() const;

  // Sends the next latency ping.
  common::Status SendPing();
  // Outstanding pings and the send time of the oldest (zero time when none).
  std::pair<std::size_t, common::Time> GetPingStats() const;
  std::vector<LatencyInfo> GetLatencyInfo() const;
  std::optional<LatencyInfo> GetSelfLatencyInfo() const;
  std::optional<LatencyInfo> FindTunnelLatency(std::string_view tunnel_id) const;

  // Frames handed to the send operations whose write has not finished yet.
  std::size_t UnwrittenFrames() const;
  // Whether a frame handed over now goes straight into an open connection's queue, behind fewer
  // than limit unwritten frames. Unlike IsConnected it logs nothing: it is the program's own
  // check, made for every datagram a receive loop forwards at once.
  bool QueuesAtOnce(std::size_t limit) const;

  std::uint64_t GetBytesSent() const;
  std::uint64_t GetBytesReceived() const;
  std::uint64_t GetSendRate() const;
  std::uint64_t GetReceiveRate() const;
  TrafficStats GetTrafficStats() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A client for url; never fails.
std::shared_ptr<Client> NewClient(std::string url, ClientParams params);

}  // namespace wss_client
