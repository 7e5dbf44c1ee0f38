/*
 * Runs the local HTTP API as a lifecycle component. Start builds APIRoutes over the shared running
 * and pin-exchange flags and opens an APIServer with them; Stop shuts that server down within the
 * configured limit. Both hold mu, so a Start and a Stop never interleave. The flags are atomics
 * shared with the routes, so routes read them without taking mu.
 */
#include "controller/local_api/api_component.h"

#include <atomic>
#include <mutex>

#include "controller/base/log.h"
#include "controller/local_api/api_routes.h"
#include "controller/local_api/api_server.h"

namespace controller {

struct APIComponent::State {
  int port = kAPIPort;
  std::weak_ptr<PinConnector> connector;
  std::string name;
  APILimits limits;
  // Read by the status route, which must never wait for a Stop in progress.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // This one pointer is handed to every APIRoutes that Start builds, so the one-exchange-at-a-time
  // rule also holds across a Stop and a new Start.
  std::shared_ptr<std::atomic<bool>> pinExchanging = std::make_shared<std::atomic<bool>>(false);
  // Serialises Start and Stop; guards server.
  std::mutex mu;
  std::shared_ptr<APIServer> server;
};

APIComponent::APIComponent(int port, std::weak_ptr<PinConnector> connector, std::string name,
                           APILimits limits)
    : state_(std::make_shared<State>()) {
  // Example: a port of 0 or -5 gives 8589, while 9000 stays 9000.
  state_->port = port > 0 ? port : kAPIPort;
  state_->connector = std::move(connector);
  state_->name = std::move(name);
  state_->limits = limits;
}

APIComponent::~APIComponent() {
  // Stop returns at once when not running, so destroying a stopped component does nothing more.
  if (auto stopped = Stop(); !stopped) {
    Log().Error().Err(stopped.error()).Msg("API server did not stop cleanly");
  }
}

std::string APIComponent::ID() const {
  return state_->name;
}

std::string APIComponent::Name() const {
  return state_->name;
}

bool APIComponent::IsRunning() const {
  return state_->running->load();
}

int APIComponent::Port() const {
  return state_->port;
}

common::Status APIComponent::Start() {
  std::lock_guard guard(state_->mu);
  // A second Start while running is a no-op.
  if (state_->running->load()) return common::Ok();
  Log().Debug().Msgf("Starting API server on port {}", state_->port);
  APIRoutes routes{state_->port, state_->name, state_->connector, state_->running,
                   state_->pinExchanging};
  auto server = APIServer::Listen(
      state_->port, [routes = std::move(routes)](const APIRequest& r) { return routes.Handle(r); },
      APIServerLimits{state_->limits.ReadTimeout, state_->limits.WriteTimeout,
                      state_->limits.MaxBodyBytes});
  if (server) {
    state_->server = std::move(*server);
  } else {
    Log().Error().Err(server.error()).Msg("API server error");
  }
  // Set even when Listen failed, so a later Stop finds no server and only clears the flag.
  state_->running->store(true);
  return common::Ok();
}

common::Status APIComponent::Stop() {
  std::lock_guard guard(state_->mu);
  if (!state_->running->load()) return common::Ok();
  Log().Debug().Msg("Stopping API server");
  if (state_->server) {
    // On a shutdown failure the error returns with running still true and the server kept, so a
    // later Stop tries again.
    if (auto done = state_->server->Shutdown(state_->limits.ShutdownTimeout); !done) {
      return common::Fail(common::Wrap(done.error(), "error shutting down API server"));
    }
    state_->server.reset();
  }
  state_->running->store(false);
  return common::Ok();
}

std::shared_ptr<APIComponent> NewAPIComponent(int port, std::weak_ptr<PinConnector> connector,
                                              std::string name, APILimits limits) {
  return std::make_shared<APIComponent>(port, std::move(connector), std::move(name), limits);
}

}  // namespace controller
