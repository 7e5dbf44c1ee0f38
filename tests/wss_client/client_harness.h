#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/test_relay.h"
#include "wss_client/client.h"
#include "wss_client/tokens.h"

namespace wss_client::testing {

using namespace std::chrono_literals;

using test_support::Eventually;

// Records every call a client makes on its handler.
class RecordingHandler : public MessageHandler {
 public:
  void OnConnectionStateChanged(std::string_view state) override {
    const std::lock_guard lock(mu_);
    states_.emplace_back(state);
  }
  void OnError(const common::Error& err) override {
    const std::lock_guard lock(mu_);
    errors_.push_back(err.Message());
  }
  void OnMessage(common::ByteView raw) override {
    const std::lock_guard lock(mu_);
    raw_.emplace_back(raw.begin(), raw.end());
  }
  void OnMetadata(const Metadata& metadata) override {
    const std::lock_guard lock(mu_);
    metadata_.push_back(metadata);
  }
  void OnTypedMessage(const TypedMessage& message) override {
    const std::lock_guard lock(mu_);
    typed_.push_back(message);
  }

  std::vector<std::string> States() const {
    const std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::string> Errors() const {
    const std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<common::Bytes> Raw() const {
    const std::lock_guard lock(mu_);
    return raw_;
  }
  std::vector<Metadata> MetadataSeen() const {
    const std::lock_guard lock(mu_);
    return metadata_;
  }
  std::vector<TypedMessage> Typed() const {
    const std::lock_guard lock(mu_);
    return typed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
  std::vector<std::string> errors_;
  std::vector<common::Bytes> raw_;
  std::vector<Metadata> metadata_;
  std::vector<TypedMessage> typed_;
};

// Settings for tests: latency pings off unless a test turns them on, design timings otherwise.
inline ClientParams TestParams() {
  ClientParams params;
  params.ApplicationVersion = "1.2";
  params.ProtocolVersion = 1;
  params.PingParams = PingParams{false, std::chrono::hours(1), std::chrono::hours(1)};
  return params;
}

// A relay, a client pointed at its "/ws" and a recording handler. The token getter returns
// Token, which a test may change before connecting.
// With host, the client dials the relay by that name instead of its address.
struct Harness {
  explicit Harness(test_support::RelayOptions relay_options = {},
                   ClientParams params = TestParams(), const std::string& host = "")
      : relay(relay_options),
        handler(std::make_shared<RecordingHandler>()),
        client(NewClient(DialledURL(relay, host) + "/ws", std::move(params))) {
    client->SetMessageHandler(handler);
  }

  static std::string DialledURL(const test_support::TestRelay& relay, const std::string& host) {
    std::string url = relay.URL();
    if (host.empty()) return url;
    const std::size_t at = url.find("127.0.0.1");
    return url.replace(at, 9, host);
  }

  common::Status Connect() {
    return client->Connect([this]() -> common::Result<std::string> {
      const std::lock_guard lock(token_mu);
      return Token;
    });
  }
  void SetToken(std::string token) {
    const std::lock_guard lock(token_mu);
    Token = std::move(token);
  }
  // Connected as the client says and as its handler has heard, which comes just after.
  bool WaitConnected(std::chrono::milliseconds timeout = test_support::kEventLimit) {
    return Eventually(
        [&] {
          const auto states = handler->States();
          return client->GetConnectionState() == kStateConnected && !states.empty() &&
                 states.back() == kStateConnected;
        },
        timeout);
  }
  // Frames the relay received of one type.
  std::vector<common::Bytes> FramesOfType(std::uint16_t type) const {
    std::vector<common::Bytes> out;
    for (auto& f : relay.Frames()) {
      if (f.size() >= 6 && (f[4] << 8 | f[5]) == type) out.push_back(f);
    }
    return out;
  }

  std::mutex token_mu;
  std::string Token = TokenExpiringIn(3600);
  test_support::TestRelay relay;
  std::shared_ptr<RecordingHandler> handler;
  std::shared_ptr<Client> client;  // last: stopped before the relay goes away
};

}  // namespace wss_client::testing
