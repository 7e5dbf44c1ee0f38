/*
 * Wraps a udp_server::UDPServer as a lifecycle component whose data lives in a shared State, so
 * the detached start thread can keep that data alive after the component is gone. Start runs the
 * server on that thread and waits on a latch until the socket is bound or the attempt has ended.
 * Stop stops the server and waits on the wait group for the thread. Callers get the server pointer
 * by copying it under mu, so WithHandler can swap it while they keep using the one they got. A
 * Stop marks the component, and the next Start clears that mark and is refused.
 */
#include "controller/bridging/udp_server_component.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/latch.h"
#include "common/wait_group.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "udp_server/errors.h"

namespace controller {

// Held by the component and by each start thread, which captures it, so the thread's last log
// lines and Done never touch freed memory.
struct UDPServerComponent::State {
  std::string id;
  std::string name;

  mutable std::mutex mu;
  std::shared_ptr<udp_server::UDPServer> server;                   // guarded by mu
  bool stop_called = false;                                        // guarded by mu
  std::shared_ptr<const udp_server::UDPEndpoint> target_endpoint;  // guarded by mu
  std::string friendly_name;                                       // guarded by mu

  common::WaitGroup running_wg;  // 1 while the start thread runs

  // Copies the pointer under mu, so a later WithHandler swap cannot free a server that a caller is
  // still using.
  std::shared_ptr<udp_server::UDPServer> CurrentServer() const {
    std::lock_guard lock(mu);
    return server;
  }
};

UDPServerComponent::UDPServerComponent(std::shared_ptr<State> state) : state_(std::move(state)) {}

UDPServerComponent::~UDPServerComponent() {
  // A start thread that is still counted means a server may be serving. Shutdown ends it and Wait
  // blocks until the thread has called Done, so the thread never outlives the component's wait.
  if (state_->running_wg.Count() > 0) {
    state_->CurrentServer()->Shutdown();
    state_->running_wg.Wait();
  }
}

common::Result<std::shared_ptr<UDPServerComponent>> UDPServerComponent::NewUDPServerComponent(
    int port, udp_server::IPAddress address, std::string id,
    std::shared_ptr<udp_server::Handler> handler, std::string name) {
  auto server =
      udp_server::UDPServer::NewServer(port, std::move(address), std::move(id), std::move(handler));
  if (!server) return common::Fail(std::move(server.error()));
  auto state = std::make_shared<State>();
  state->id = (*server)->ID();
  // For example, port 3671 with an empty name gives "UDPServer-3671". The ID is read back from the
  // created server.
  state->name = name.empty() ? fmt::format("UDPServer-{}", port) : std::move(name);
  state->server = std::move(*server);
  return std::shared_ptr<UDPServerComponent>(new UDPServerComponent(std::move(state)));
}

std::string UDPServerComponent::ID() const {
  return state_->id;
}

std::string UDPServerComponent::Name() const {
  return state_->name;
}

bool UDPServerComponent::IsRunning() const {
  return state_->CurrentServer()->IsRunning();
}

std::uint16_t UDPServerComponent::Port() const {
  return state_->CurrentServer()->Port();
}

std::shared_ptr<udp_server::UDPServer> UDPServerComponent::Server() const {
  return state_->CurrentServer();
}

common::Status UDPServerComponent::Start() {
  std::shared_ptr<udp_server::UDPServer> server;
  {
    std::lock_guard lock(state_->mu);
    // The Stop mark is cleared here, so only the first Start after a Stop is refused and a later
    // one goes through.
    if (state_->stop_called) {
      state_->stop_called = false;
      return common::Fail(common::Wrap(
          ErrGenericError, "cannot restart a stopped UDPServerComponent; create a new one"));
    }
    server = state_->server;
    // Counted under mu, so that a concurrent Stop either refuses this start or sees it.
    state_->running_wg.Add();
  }
  // Start returns once the thread has bound the socket or given up, so that IsRunning right
  // after it tells the truth: the lifecycle manager records the status from it, and stops
  // only components it saw running.
  auto settled = std::make_shared<common::Latch>();
  try {
    // The thread captures state and server by value. It serves the server it was started with even
    // if the pointer in State changes, and it keeps State alive until it has finished.
    std::thread([state = state_, server, settled] {
      // The second Open after Start returns covers a start that gave up before binding, so the
      // caller's Wait below cannot hang.
      const auto status = server->Start([&settled] { settled->Open(); });
      settled->Open();
      if (!status) {
        Log()
            .Error()
            .Err(status.error())
            .Msgf("UDP server {} ({}) exited with error", state->name, state->id);
      } else {
        Log().Info().Msgf("UDP server {} ({}) exited normally", state->name, state->id);
      }
      // Done comes after the logging, so a Stop or a destructor waiting on the group sees the
      // thread as finished only when it no longer uses state or server.
      state->running_wg.Done();
    }).detach();
  } catch (const std::system_error& e) {
    // Creating the thread failed. The count added above is undone here; otherwise Stop and the
    // destructor would wait forever.
    state_->running_wg.Done();
    return common::Fail(common::Errorf("start UDP server {}: {}", state_->id, e.what()));
  }
  settled->Wait();
  return {};
}

common::Status UDPServerComponent::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop_called = true;
  }
  const auto server = state_->CurrentServer();
  // A started server is stopped and its thread awaited below. If the server reports ErrNotRunning
  // while no start thread is counted, the wrapped error is returned.
  if (auto status = server->Stop(); !status) {
    // Stop may come while the start thread has not bound the socket yet: keep that thread from
    // serving at all, so that the component ends up stopped.
    if (common::Is(status.error(), udp_server::ErrNotRunning) && state_->running_wg.Count() > 0) {
      server->Shutdown();
      // The start thread, kept from serving by Shutdown, returns from server->Start and calls
      // Done, which ends this wait.
      state_->running_wg.Wait();
      return {};
    }
    return common::Fail(common::Wrapf(status.error(), "stopping UDP server {}", state_->id));
  }
  state_->running_wg.Wait();
  return {};
}

common::Status UDPServerComponent::SendTo(const udp_server::UDPEndpoint& destination,
                                          common::ByteView data) {
  const auto server = state_->CurrentServer();
  // The check happens before the server is reached. After a successful send, the log line reports
  // the server's current port.
  if (!server->IsRunning()) {
    return common::Fail(
        common::Wrapf(ErrAlreadyStarted, "cannot send: UDP server {} is not running", state_->id));
  }
  if (auto status = server->SendTo(destination, data); !status) {
    return common::Fail(common::Wrapf(status.error(), "send to endpoint {}", destination));
  }
  Log().Debug().Msgf("Successfully sent {} bytes to {} from UDP server {} ({})", data.size(),
                     destination, state_->name, server->Port());
  return {};
}

std::optional<common::Time> UDPServerComponent::GetLastReadAt() const {
  return state_->CurrentServer()->GetLastReadAt();
}

std::optional<common::Time> UDPServerComponent::GetLastWriteAt() const {
  return state_->CurrentServer()->GetLastWriteAt();
}

UDPServerComponent& UDPServerComponent::WithHandler(std::shared_ptr<udp_server::Handler> handler) {
  std::lock_guard lock(state_->mu);
  // Swapping a server that a start thread already serves would orphan it and leave Stop
  // waiting for it forever.
  if (state_->running_wg.Count() > 0 || state_->server->IsRunning()) {
    Log()
        .Error()
        .Err(common::Wrap(ErrAlreadyStarted, "cannot replace the server of a started component"))
        .Msg("Error creating new server with handler");
    return *this;
  }
  // mu stays held across the creation, so a concurrent Start either counts itself before the check
  // above and is refused, or starts later with the new server.
  auto server = udp_server::UDPServer::NewServer(
      state_->server->Port(), state_->server->Address().Address, state_->id, std::move(handler));
  // On failure the current server stays in place and the component is returned unchanged.
  if (!server) {
    Log().Error().Err(server.error()).Msg("Error creating new server with handler");
    return *this;
  }
  state_->server = std::move(*server);
  return *this;
}

void UDPServerComponent::SetTargetEndpoint(std::shared_ptr<const udp_server::UDPEndpoint> target) {
  std::lock_guard lock(state_->mu);
  state_->target_endpoint = std::move(target);
}

std::shared_ptr<const udp_server::UDPEndpoint> UDPServerComponent::TargetEndpoint() const {
  std::lock_guard lock(state_->mu);
  return state_->target_endpoint;
}

void UDPServerComponent::SetFriendlyName(std::string name) {
  std::lock_guard lock(state_->mu);
  state_->friendly_name = std::move(name);
}

std::string UDPServerComponent::FriendlyName() const {
  std::lock_guard lock(state_->mu);
  return state_->friendly_name;
}

}  // namespace controller
