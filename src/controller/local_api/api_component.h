#pragma once

// The local API part: the HTTP API on 127.0.0.1:8589 through which a second copy of the program
// hands its PIN to the running one, the single-instance check that chooses between the two, and
// the exchange of a PIN for a token at the token servers. It owns its listener and the HTTP
// client. It may call base/ and the common and lifecyclemanager packages; it reaches the
// controller only through PinConnector (pin_connector.h).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "controller/local_api/pin_connector.h"
#include "lifecyclemanager/component.h"

namespace controller {

inline constexpr int kAPIPort = 8589;
inline const std::string kAPIComponentName = "API-Server";

struct APILimits {
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(5);
  // A PIN request is a few dozen bytes; larger bodies are refused unread.
  std::size_t MaxBodyBytes = 4096;
};

// The local HTTP API on 127.0.0.1: liveness ("/api/ping"), status ("/api/status") and PINs
// handed over by another copy of the program ("/api/pin"), which are exchanged and connected
// through the connector on a task of their own. Requests whose Host is not a loopback name with
// this port are refused, and so are PIN requests that carry an Origin or are not JSON, so that
// web pages in the user's browser cannot use the API.
class APIComponent final : public lifecyclemanager::Component {
 public:
  APIComponent(int port, std::weak_ptr<PinConnector> connector, std::string name, APILimits limits);
  // Stops serving if still running.
  ~APIComponent() override;
  APIComponent(const APIComponent&) = delete;
  APIComponent& operator=(const APIComponent&) = delete;

  std::string ID() const override;
  std::string Name() const override;
  bool IsRunning() const override;
  // Binds and serves. A port that cannot be bound is logged ("API server error"); Start still
  // succeeds and the program runs on without an API.
  common::Status Start() override;
  // Graceful: stops accepting and lets open requests finish within the shutdown limit.
  common::Status Stop() override;
  int Port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// port 0 or less means 8589. Never fails.
std::shared_ptr<APIComponent> NewAPIComponent(int port, std::weak_ptr<PinConnector> connector,
                                              std::string name, APILimits limits = {});

}  // namespace controller
