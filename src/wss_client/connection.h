#pragma once

// Internal to the relay client: one WebSocket connection to the relay, plain or TLS. Every
// member runs on the client's strand; completions come back on it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/proxy.h"
#include "common/text.h"
#include "wss_client/params.h"
#include "wss_client/relay_url.h"

namespace wss_client::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using WriteDone = std::function<void(const common::Status&)>;

// The largest relay message read: frames and reports are a few hundred bytes, and a relay that
// sends more must not make the client buffer without end.
constexpr std::size_t kMaxRelayMessageBytes = std::size_t{1} << 20;

// How a connection's read loop ended.
struct ReadEnd {
  common::Error Error;
  // The relay sent a message above kMaxRelayMessageBytes.
  bool TooBig = false;
  // The relay sent a close frame with CloseCode (1005 when it named none).
  bool CloseFrame = false;
  std::uint16_t CloseCode = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Reads messages until the connection fails: on_message per message (text and binary alike),
  // on_pong per WebSocket pong, on_end once at the end.
  virtual void StartReading(std::function<void(common::ByteView)> on_message,
                            std::function<void()> on_pong,
                            std::function<void(const ReadEnd&)> on_end) = 0;
  // The connection is closed unless a pong moves the deadline on again in time.
  virtual void SetReadDeadline(std::chrono::nanoseconds from_now) = 0;

  // Writes go out one at a time in the order given, each within the write time limit; on
  // timeout the connection is closed and the write fails.
  virtual void WriteBinary(common::Bytes message, WriteDone done) = 0;
  virtual void WritePing(WriteDone done) = 0;
  // A close message with code and no reason.
  virtual void WriteClose(std::uint16_t code, WriteDone done) = 0;

  // Closes the socket; operations in progress fail.
  virtual void Shutdown() = 0;
  // True once this side has closed the connection (Shutdown or a close message).
  virtual bool ClosedLocally() const = 0;
};

// The result of a dial: a connection, or an error with the HTTP status of a refused upgrade
// (0 when the relay sent none).
struct DialOutcome {
  std::shared_ptr<Connection> Conn;
  std::optional<common::Error> Error;
  int HTTPStatus = 0;
};

class Dial {
 public:
  virtual ~Dial() = default;
  // Ends the dial at once; it completes with an error.
  virtual void Cancel() = 0;
};

struct DialRequest {
  RelayURL URL;
  HeaderList Headers;
  bool InsecureSkipVerify = false;
  std::string ExtraCAPEM;
  // Dialled through this proxy's tunnel when set.
  std::optional<common::Proxy> Proxy;
  std::chrono::nanoseconds HandshakeTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
};

// Resolves, connects, runs the TLS handshake for wss:// (SNI, certificate and host name checked
// unless InsecureSkipVerify) and the WebSocket upgrade, all within HandshakeTimeout. done runs
// on strand exactly once.
std::shared_ptr<Dial> StartDial(const Strand& strand, DialRequest request,
                                std::function<void(DialOutcome)> done);

}  // namespace wss_client::detail
