#pragma once

// Helpers for driving an in-process simulator over real sockets: plain HTTP requests, raw
// WebSocket upgrades, and a relay client that records what it receives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "switchboard_sim/simulator.h"
#include "wss_client/client.h"
#include "wss_client/message_handler.h"

namespace sim_test {

struct HttpAnswer {
  unsigned Status = 0;
  std::string ContentType;
  std::string Body;
};

// One request on a fresh connection to 127.0.0.1:port.
HttpAnswer Http(std::uint16_t port, std::string_view method, std::string_view target,
                std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {});

// The HTTP status of a WebSocket upgrade of /ws with these headers (101 when accepted).
unsigned UpgradeStatus(std::uint16_t port,
                       std::vector<std::pair<std::string, std::string>> headers);

// A simulator on 127.0.0.1, port chosen by the system, with the PIN "123456" unless set.
std::unique_ptr<switchboard_sim::Simulator> StartSim(switchboard_sim::Options options = {});

// A token from the simulator's token server.
std::string GetToken(const switchboard_sim::Simulator& sim);

// Polls pred every 10 ms until it holds or timeout passes; returns its last value.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Records every typed message a relay client hands on.
class Recorder : public wss_client::MessageHandler {
 public:
  void OnConnectionStateChanged(std::string_view) override {}
  void OnError(const common::Error&) override {}
  void OnMessage(common::ByteView) override {}
  void OnMetadata(const wss_client::Metadata&) override {}
  void OnTypedMessage(const wss_client::TypedMessage& message) override;

  std::vector<wss_client::TypedMessage> OfType(std::uint16_t type) const;
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<wss_client::TypedMessage> messages_;
};

// The application's relay client connected to the simulator's relay with a fresh token.
struct Connected {
  std::shared_ptr<wss_client::Client> Client;
  std::shared_ptr<Recorder> Received;
};
Connected Connect(const switchboard_sim::Simulator& sim, bool pings = false,
                  const wss_client::Timings& timing = {});

}  // namespace sim_test
