#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "support/certificates.h"

namespace test_support {

// How sessions accepted from now on behave.
enum class SessionMode {
  // Reads every message, answers WebSocket pings (and, if enabled, latency pings).
  kNormal,
  // Answers the first WebSocket ping with a pong and then reads nothing more: the client's
  // later pings go unanswered, as with a relay that hangs.
  kPongOnceThenSilent,
};

struct RelayOptions {
  // wss:// with a self-signed certificate for 127.0.0.1 made at start, or with Certificate
  // when one is given.
  bool TLS = false;
  std::optional<CertificateAndKey> Certificate = std::nullopt;
  // Answer each type-2 frame ("home" 0x00 0x02 ...) with a type-2 frame of the same content.
  bool EchoLatencyPings = false;
  // Listen on [::1] instead of 127.0.0.1.
  bool IPv6 = false;
};

// One WebSocket upgrade request as the relay received it.
struct UpgradeRequest {
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::chrono::steady_clock::time_point Received;

  // The value of a header (names compared without case); "" when absent.
  std::string Header(std::string_view name) const;
};

// A real WebSocket relay on 127.0.0.1 for tests, with its own I/O thread. It records what
// clients send, sends what a test asks, refuses upgrades with chosen HTTP statuses, and can be
// killed and restarted on the same port. All members are safe to call from the test thread.
class TestRelay {
 public:
  explicit TestRelay(RelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t Port() const;
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>" ("[::1]" with IPv6), without a path.
  std::string URL() const;
  // The relay's certificate in PEM form (TLS only).
  std::string CertificatePEM() const;

  // Upgrades from now on are refused with this HTTP status; 0 accepts them again.
  void RefuseUpgrades(unsigned status);
  // Upgrade requests from now on are answered (accepted or refused) only after delay.
  void SetUpgradeDelay(std::chrono::milliseconds delay);
  void SetSessionMode(SessionMode mode);
  void SetEchoLatencyPings(bool echo);

  std::vector<UpgradeRequest> Upgrades() const;
  // Data messages received from clients, in arrival order (text and binary alike).
  std::vector<common::Bytes> Frames() const;
  // How many there are, without copying them.
  std::size_t FrameCount() const;
  // WebSocket pings received from clients.
  std::size_t PingsReceived() const;
  // Close codes of the close messages clients sent.
  std::vector<std::uint16_t> CloseCodes() const;
  std::size_t OpenSessions() const;

  // Polls pred until it holds or timeout passes; returns its last value. pred may call the
  // accessors above.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) const;

  // To every open session: a binary message, a text message, a WebSocket ping, a close message
  // with code (the closing handshake follows).
  void Send(common::Bytes message);
  void SendText(std::string message);
  void Ping();
  void Close(std::uint16_t code);
  // Closes every connection's socket without a close message; goes on listening.
  void DropConnections();
  // Stops listening and drops every connection.
  void Kill();
  // Listens again on the same port after Kill.
  void Restart();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test_support
