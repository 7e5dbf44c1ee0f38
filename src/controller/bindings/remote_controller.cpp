/*
 * Builds the controller, starts its background work and the KNX discovery responder, and admits
 * relay connections for bindings. New fills each setting, falling back to a default where one is
 * missing, and hands LocalServers a callback that reaches the test pause seam. Start launches the
 * discovery cache clean-up, a periodic log of caches and servers, and the responder together with
 * a task that retries it. ConnectToRelay reads the token's claims, checks version compatibility
 * and applies the one-binding-per-device rule. It then registers a WSS client, inserts the binding
 * under mu_ and starts the client, undoing these steps when one fails or when Stop has begun.
 * getWSSClientForBinding restarts a stopped client only inside counted binding work.
 */
#include "controller/bindings/remote_controller.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/uuid.h"
#include "controller/base/clear_text.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bridging/knx_discovery_server_component.h"
#include "controller/local_api/instance.h"
#include "controller/local_api/pin_exchange.h"
#include "controller/relay/default_wss_message_handler.h"
#include "controller/relay/relay_scheme.h"
#include "controller/relay/wss_client_component.h"
#include "controller/version/version_compatibility.h"
#include "controller/version/version_handler.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

// Period of the task that logs every binding's discovery cache and UDP servers.
constexpr auto kPeriodicInterval = 5s;
// Ping interval and ping clean-up interval given to each relay client's ping parameters, unless
// pings are disabled.
constexpr auto kRelayPingInterval = 5s;
constexpr auto kRelayPingCleanupInterval = 10min;

}  // namespace

// The constructor is private, so every controller is owned by a shared_ptr from the start. The
// weak_from_this call below runs after c holds the object, so its weak pointer is not empty.
std::shared_ptr<RemoteController> RemoteController::New(
    std::string switchboardURL, std::string appVersion,
    std::vector<std::string> tokenServerEndpoints, int apiPort, bool disablePings) {
  std::shared_ptr<RemoteController> c(new RemoteController());
  // An empty list means "not configured" and takes the two default endpoints; a non-empty list
  // replaces them completely.
  c->tokenServerEndpoints_ =
      tokenServerEndpoints.empty() ? kDefaultTokenServerEndpoints : std::move(tokenServerEndpoints);
  c->lifecycleManager_ = std::make_unique<lifecyclemanager::LifecycleManager>();
  c->versionHandler_ = std::make_shared<VersionHandler>(NewVersionHandler());
  c->switchboardURL_ = std::move(switchboardURL);
  c->appVersion_ = std::move(appVersion);
  // Any port below 1 falls back to the default, so passing 0 or -1 gives 8589.
  c->apiPort_ = apiPort < 1 ? kDefaultAPIPort : apiPort;
  c->disablePings_ = disablePings;
  // The pause callback captures a raw pointer rather than a shared one, so it adds no ownership of
  // the controller.
  RemoteController* const self = c.get();
  c->localServers_ =
      std::make_unique<LocalServers>(*c->lifecycleManager_, c->weak_from_this(),
                                     [self](std::string_view point) { self->pauseAt(point); });
  return c;
}

// Start always reports success. A responder that cannot bind its port is recorded in
// responderError_ and retried later, so it does not fail the start.
common::Status RemoteController::Start() {
  startDiscoveryCacheCleanup();
  startPeriodicCacheAndServersLogging();
  startKNXDiscoveryServer();
  return {};
}

// The server is stored under mu_ before anything starts it, so that KNXDiscoveryServer() and
// DiscoveryResponderState can already see it.
void RemoteController::startKNXDiscoveryServer() {
  auto server = KNXDiscoveryServerComponent::NewKNXDiscoveryServerComponent(weak_from_this(),
                                                                            knxDiscoveryPort_);
  {
    std::unique_lock lock(mu_);
    knxDiscoveryServer_ = server;
  }
  lifecycleManager_->RegisterComponent({server, lifecyclemanager::kRestartOnFail, 5, 0s});
  // Started directly, not through the manager: the program runs on without a responder when
  // port 3671 cannot be had, and tries again until the other program lets it go.
  startResponderOnce();
  // Retries every kResponderRetry (2 s). Once the responder runs or Stop has set stopped_, each
  // tick returns at once.
  runPeriodically(kResponderRetry, [](RemoteController& self) { self.startResponderOnce(); });
}

// The pointer is taken under mu_ through KNXDiscoveryServer(), but Start and Stop run without mu_,
// in line with the rule that no lock is held while starting or stopping.
void RemoteController::startResponderOnce() {
  const auto server = KNXDiscoveryServer();
  if (!server || server->IsRunning() || stopped_.load()) return;
  auto started = server->Start();
  // A Stop that came during this start has already stopped the responder, or found it not yet
  // running: it must not serve after the program's end began.
  if (started && stopped_.load()) {
    (void)server->Stop();
    return;
  }
  // Errors are logged only on the first failure in a row, so a port that stays busy does not log
  // every 2 s. The stored message is still replaced on each failure. A later success logs the
  // recovery at Info level only when an error had been recorded.
  std::unique_lock lock(mu_);
  if (started) {
    if (!responderError_.empty()) {
      Log().Info().Msgf("KNX Discovery Server answers searches again on UDP {}", knxDiscoveryPort_);
    }
    responderError_.clear();
    Log().Debug().Msg("KNX Discovery Server component started successfully");
    return;
  }
  if (responderError_.empty()) {
    Log().Error().Err(started.error()).Msg("Failed to start KNX Discovery Server");
  }
  responderError_ = started.error().Message();
}

// IsRunning is asked without mu_ and the error is read under it. A running responder always
// reports an empty Error, even in the moment before its error is cleared.
RemoteController::ResponderState RemoteController::DiscoveryResponderState() const {
  const auto server = KNXDiscoveryServer();
  const bool running = server && server->IsRunning();
  std::shared_lock lock(mu_);
  // A start that just succeeded clears the error a moment after the server runs.
  return {running, knxDiscoveryPort_, running ? std::string() : responderError_};
}

std::shared_ptr<KNXDiscoveryServerComponent> RemoteController::KNXDiscoveryServer() const {
  std::shared_lock lock(mu_);
  return knxDiscoveryServer_;
}

void RemoteController::startPeriodicCacheAndServersLogging() {
  Log().Info().Msgf("Starting periodic discovery cache and servers logging with interval: {}",
                    common::FormatDuration(kPeriodicInterval));
  runPeriodically(kPeriodicInterval, [](RemoteController& self) { self.logCachesAndServers(); });
}

// The task holds only a weak pointer, so it never keeps the controller alive; after the controller
// is destroyed each tick does nothing. work is a plain function pointer, so only lambdas without
// captures fit.
void RemoteController::runPeriodically(std::chrono::nanoseconds interval,
                                       void (*work)(RemoteController&)) {
  std::weak_ptr<RemoteController> weak = weak_from_this();
  periodic_.push_back(std::make_unique<common::PeriodicTask>(interval, [weak, work] {
    if (auto self = weak.lock()) work(*self);
  }));
}

common::Result<TokenClaims> RemoteController::extractClaims(const std::string& token) const {
  return ExtractTokenClaims(token);
}

// Linear scan that returns the first binding whose DeviceUUID matches. The caller must hold mu_,
// shared or exclusive.
BindingPtr RemoteController::sameDeviceBinding(const TokenClaims& claims) const {
  for (const auto& [id, existing] : bindings_) {
    if (existing->Claims.DeviceUUID == claims.DeviceUUID) return existing;
  }
  return nullptr;
}

// The decision is made under a shared lock, the old binding is disconnected with no lock held
// because DisconnectFromRelay waits, and the entry is erased under an exclusive lock. Example:
// existing iat 10:00 and new iat 10:05 removes the old binding; new iat 10:00 or 09:55 fails with
// ErrAlreadyExists.
common::Status RemoteController::admitDevice(const TokenClaims& claims) {
  BindingPtr replaced;
  {
    std::shared_lock lock(mu_);
    const BindingPtr existing = sameDeviceBinding(claims);
    if (!existing) return {};
    const std::string oldIat = common::FormatRFC3339(existing->Claims.IssuedAt);
    const std::string newIat = common::FormatRFC3339(claims.IssuedAt);
    // An equal issue time counts as not newer, so presenting the same token twice is refused.
    if (claims.IssuedAt <= existing->Claims.IssuedAt) {
      lock.unlock();
      Log().Warn().Msgf(
          "Rejecting new connection for deviceUUID {} - existing connection has newer or same "
          "token (existing iat: {}, new iat: {})",
          claims.DeviceUUID, oldIat, newIat);
      return common::Fail(common::Wrapf(
          ErrAlreadyExists,
          "existing connection for deviceUUID {} has newer or same token (existing iat: {}, new "
          "iat: {})",
          claims.DeviceUUID, oldIat, newIat));
    }
    Log().Debug().Msgf(
        "Found existing binding {} for deviceUUID {} with older token (iat: {}), will disconnect "
        "it for newer token (iat: {})",
        existing->ID, claims.DeviceUUID, oldIat, newIat);
    // Only the shared pointer leaves the locked block, so the ID and claims used below stay
    // readable after the lock is released.
    replaced = existing;
  }

  Log().Debug().Msgf(
      "Disconnecting existing binding {} for deviceUUID {} before creating new connection",
      replaced->ID, claims.DeviceUUID);
  // Not found: a disconnect that ran alongside has removed it already.
  if (auto gone = DisconnectFromRelay(replaced->ID);
      !gone && !common::Is(gone.error(), ErrNotFound)) {
    Log().Error().Err(gone.error()).Msgf("Failed to disconnect existing binding {}", replaced->ID);
    return common::Fail(common::Wrap(gone.error(), "disconnect from relay"));
  }
  {
    std::unique_lock lock(mu_);
    // The binding is looked up again by ID, because between the two locks it may have been removed
    // or changed.
    const auto it = bindings_.find(replaced->ID);
    if (it != bindings_.end()) {
      // A WSSClientID that is still set after the disconnect means the client was not detached.
      // The entry is then kept and the new connection is refused.
      if (!it->second->WSSClientID.empty()) {
        return common::Fail(common::Wrapf(
            ErrAlreadyExists,
            "existing binding {} still has active WSS client after disconnect attempt",
            replaced->ID));
      }
      Log().Debug().Msgf("Removing disconnected binding {} from memory to prevent UI confusion",
                         replaced->ID);
      bindings_.erase(it);
    }
  }
  Log().Debug().Msgf("Successfully disconnected and removed existing binding {} for deviceUUID {}",
                     replaced->ID, claims.DeviceUUID);
  return {};
}

// Steps run in this order: claims, version, device rule, relay URL, client creation, registration,
// insertion, start. Each failure after registration unregisters the client through forget.
common::Status RemoteController::ConnectToRelay(const std::string& token, bool insecure) {
  auto claims = extractClaims(token);
  if (!claims) return common::Fail(common::Wrap(claims.error(), "extract claims"));
  if (auto compatible = checkVersionCompatibility(*versionHandler_, *claims); !compatible) {
    return common::Fail(common::Wrap(compatible.error(), "version compatibility check"));
  }
  // The first device check may remove an older binding of the same device before the new one
  // exists. The loop below checks again at the moment of insertion.
  if (auto admitted = admitDevice(*claims); !admitted) return admitted;

  // The ID is created before the client, so that the message handler and the component name
  // ("WSS-Client-<id>") both carry it.
  const std::string bindingID = common::NewUUIDv4();
  std::string relayURL;
  // A relay address in the token takes precedence over the configured switchboard URL.
  if (!claims->RelayAPI.empty()) {
    relayURL = claims->RelayAPI;
    Log().Debug().Msgf("Using relay API URL from token: {}", relayURL);
  } else {
    relayURL = switchboardURL_;
    Log().Debug().Msgf("No relay API URL found in token, using default: {}", relayURL);
  }
  relayURL = FixRelayScheme(relayURL);
  // Non-encrypted addresses off this machine are refused here unless debug mode is on.
  if (auto admitted = AdmitUnencrypted(relayURL, "relay", debugModeOn()); !admitted) {
    return admitted;
  }
  Log().Debug().Msgf("Connecting to switchboard at URL: {}", relayURL);
  Log().Debug().Msgf("Insecure mode setting: {}", insecure);

  auto component = newBindingClient(relayURL, token, bindingID, insecure);
  if (!component)
    return common::Fail(common::Wrap(component.error(), "create WSS client component"));
  (*component)->SetInsecureSkipVerify(insecure);
  Log().Debug().Msgf("Insecure flag explicitly set to: {} on WSS component", insecure);

  const std::string componentID = (*component)->ID();
  auto binding = std::make_shared<UDPtoWSSBinding>();
  binding->ID = bindingID;
  binding->Token = token;
  binding->Claims = std::move(*claims);
  binding->WSSClientID = componentID;
  binding->WSSClient = *component;
  binding->InsecureSkipVerify = insecure;
  // Reported as "unencrypted" when the relay URL, or any one of the token server endpoints, would
  // leave the machine without encryption.
  binding->Unencrypted =
      LeavesMachineUnencrypted(relayURL) ||
      std::ranges::any_of(tokenServerEndpoints_, [](const std::string& endpoint) {
        return LeavesMachineUnencrypted(endpoint);
      });
  // Used on every failure path after registration. A failure to unregister is only logged, so the
  // original error is the one returned.
  const auto forget = [&] {
    if (auto removed = lifecycleManager_->UnregisterComponent(componentID); !removed) {
      Log()
          .Error()
          .Err(removed.error())
          .Msg("Failed to unregister WSS client component after start failure");
    }
  };
  // Registered before the binding is visible, so that a disconnect that finds the binding also
  // finds its client to stop; in the table before the client runs, so that what the relay sends
  // at once finds it. The device rule is checked again in the step that inserts: a connect for
  // the same device that ran alongside may have got in first.
  lifecycleManager_->RegisterComponent({*component, lifecyclemanager::kRestartAlways, 0, 5s});
  // Each pass checks stopping_ first. When no binding of the device exists, it inserts and leaves
  // the loop. Otherwise admitDevice either removes the other binding, and the loop tries again, or
  // refuses, and the connect gives up.
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stopping_) {
        lock.unlock();
        forget();
        return common::Fail(common::Wrap(ErrStopping, "connect to relay"));
      }
      if (!sameDeviceBinding(binding->Claims)) {
        bindings_.emplace(bindingID, binding);
        break;
      }
    }
    if (auto admitted = admitDevice(binding->Claims); !admitted) {
      forget();
      return admitted;
    }
  }
  // Test seam: a test can hold the connect here, with the binding visible but its client not yet
  // started.
  pauseAt("connect.inserted");
  // A disconnect that came in between has unregistered the component, so this start fails, or
  // it stops the client the start left running.
  if (auto started = lifecycleManager_->StartComponent(componentID); !started) {
    {
      std::unique_lock lock(mu_);
      const auto it = bindings_.find(bindingID);
      // Only this binding object is removed, compared by pointer, and only if it is still present
      // under its ID.
      if (it != bindings_.end() && it->second == binding) bindings_.erase(it);
    }
    forget();
    return common::Fail(common::Wrap(started.error(), "start WSS client component"));
  }
  // A Stop that came after the insert may have stopped every component before this start: the
  // client started here must not outlive it.
  bool stopping = false;
  {
    std::shared_lock lock(mu_);
    stopping = stopping_;
  }
  // A Stop seen here stops the client that was just started and returns ErrStopping.
  if (stopping) {
    (void)lifecycleManager_->StopComponent(componentID);
    return common::Fail(common::Wrap(ErrStopping, "connect to relay"));
  }
  return {};
}

// The handler holds the controller only weakly, together with the binding ID. Pings follow
// disablePings_, and protocol version 1 is sent with the application version.
common::Result<std::shared_ptr<WSSClientComponent>> RemoteController::newBindingClient(
    const std::string& url, const std::string& token, const std::string& bindingID, bool insecure) {
  auto handler = std::make_shared<DefaultWSSMessageHandler>(weak_from_this(), bindingID);
  const std::string name = "WSS-Client-" + bindingID;

  wss_client::ClientParams params;
  params.ApplicationVersion = appVersion_;
  params.ProtocolVersion = 1;
  params.InsecureSkipVerify = insecure;
  params.PingParams.Enabled = !disablePings_;
  params.PingParams.Interval = kRelayPingInterval;
  params.PingParams.CleanupInterval = kRelayPingCleanupInterval;
  params.LatencyDisconnectTimeout = std::chrono::nanoseconds(0);
  if (disablePings_) {
    Log().Debug().Msg("WebSocket ping disabled for debugging purposes");
  } else {
    Log().Debug().Msgf("WebSocket ping enabled with interval: {}",
                       common::FormatDuration(params.PingParams.Interval));
  }
  if (insecure) {
    Log().Debug().Msg(
        "Using insecure mode for the WebSocket connection (skipping certificate validation)");
  } else {
    Log().Debug().Msg(
        "Using secure mode for WebSocket connection (certificate validation enabled)");
  }
  return NewWSSClientComponentWithParams(url, token, handler, name, appVersion_, params);
}

// The binding's client ID and disconnect reason are copied under a shared lock, and the lifecycle
// manager is asked with no lock held. A client of the right type is returned even when it is not
// running.
common::Result<std::shared_ptr<WSSClientComponent>>
RemoteController::getWSSClientForBindingOriginal(const std::string& bindingID) {
  Log().Debug().Msgf("getWSSClientForBindingOriginal called with bindingID: {}", bindingID);
  BindingPtr binding;
  std::string clientID;
  std::string reason;
  Log().Debug().Msg("Acquiring read lock on bindings");
  {
    std::shared_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    if (it != bindings_.end()) {
      binding = it->second;
      clientID = binding->WSSClientID;
      reason = binding->DisconnectReason;
    }
  }
  Log().Debug().Msg("Released read lock on bindings");
  if (!binding) {
    Log().Error().Msgf("Binding with ID {} not found", bindingID);
    return common::Fail(common::Wrapf(ErrNotFound, "binding with ID {} ", bindingID));
  }

  Log().Debug().Msgf("Found binding with WSSClientID: {}", clientID);
  if (auto component = lifecycleManager_->GetComponent(clientID)) {
    if (auto client = std::dynamic_pointer_cast<WSSClientComponent>(component)) {
      Log().Debug().Msgf("WSS client for binding {} is running with status: {}", bindingID,
                         client->IsRunning());
      return client;
    }
    const lifecyclemanager::Component& other = *component;
    Log().Error().Msgf("Component is not a WSSClientComponent but a {}", typeid(other).name());
  } else {
    Log().Error().Msgf("WSS client component not found for ID: {}", clientID);
  }

  // All three endings return ErrDisconnected; they differ only in the logged reason and the
  // message. A peer disconnect is checked first, then a terminal one: client ID cleared and a
  // reason set.
  if (reason == kDisconnectReasonPeer) {
    Log().Info().Msgf("Binding {} was disconnected by peer, not creating temporary WSS client",
                      bindingID);
    return common::Fail(
        common::Wrapf(ErrDisconnected, "binding {} - no WSS client available", bindingID));
  }
  if (clientID.empty() && !reason.empty()) {
    Log().Info().Msgf(
        "Binding {} was terminally disconnected (reason: {}), not creating temporary client",
        bindingID, reason);
    return common::Fail(
        common::Wrapf(ErrDisconnected, "binding {} was terminally disconnected", bindingID));
  }

  // A binding without its client is an error: a client made here would belong to nothing that
  // ever stops it.
  Log().Warn().Msgf("Could not get WSS client component from lifecycle manager for binding {}",
                    bindingID);
  return common::Fail(
      common::Wrapf(ErrDisconnected, "binding {} - no WSS client available", bindingID));
}

// Wraps the lookup and restarts a client that is not running. Any caller, including
// GetBindingLatencyInfo, can therefore trigger a start.
common::Result<std::shared_ptr<WSSClientComponent>> RemoteController::getWSSClientForBinding(
    const std::string& bindingID) {
  Log().Debug().Msgf("getWSSClientForBinding called with bindingID: {}", bindingID);
  auto client = getWSSClientForBindingOriginal(bindingID);
  if (!client) {
    Log().Error().Msgf("EFailed to get WSS client for binding {}", bindingID);
    return common::Fail(common::Wrap(client.error(), "get wss client for binding"));
  }
  if (!(*client)->IsRunning()) {
    Log().Warn().Msgf("WSS client for binding {} is not running, attempting to start", bindingID);
    // Started only as the binding's work, so that a disconnect either comes after and stops it,
    // or has begun and nothing is started.
    BindingPtr binding;
    // The binding is looked up again because it may have been removed since the client lookup; a
    // missing binding is reported as being disconnected.
    if (auto found = GetBindingByID(bindingID)) binding = *found;
    if (!binding || !beginBindingWork(*binding)) {
      return common::Fail(
          common::Wrapf(ErrDisconnected, "binding {} is being disconnected", bindingID));
    }
    const BindingWork work(*binding);
    if (auto started = (*client)->Start(); !started) {
      Log().Error().Msgf("Failed to start WSS client for binding {}", bindingID);
      return common::Fail(common::Wrap(started.error(), "start WSS client"));
    }
  }
  Log().Debug().Msgf("WSS client for binding {} is running with status: {}", bindingID,
                     (*client)->IsRunning());
  return client;
}

// Closing is read and the work count is increased while mu_ is held. The two steps therefore
// happen as one, relative to any code that changes Closing under an exclusive lock on mu_.
bool RemoteController::beginBindingWork(UDPtoWSSBinding& binding) const {
  std::shared_lock lock(mu_);
  if (binding.Closing) return false;
  binding.Work.Add();
  return true;
}

// Copies the shared pointers under a shared lock, so that callers can go through the bindings
// without holding mu_.
std::vector<BindingPtr> RemoteController::SnapshotBindings() const {
  std::shared_lock lock(mu_);
  std::vector<BindingPtr> out;
  out.reserve(bindings_.size());
  for (const auto& [id, binding] : bindings_) out.push_back(binding);
  return out;
}

// An unset callback counts as off.
bool RemoteController::debugModeOn() const {
  return debugMode_ && debugMode_();
}

// Every endpoint is checked before any exchange. One endpoint that is refused blocks the whole PIN
// exchange, even if the other endpoints would pass.
common::Result<std::string> RemoteController::GetToken(const std::string& pin) {
  const bool debug = debugModeOn();
  for (const auto& endpoint : tokenServerEndpoints_) {
    if (auto admitted = AdmitUnencrypted(endpoint, "token server", debug); !admitted) {
      return common::Fail(admitted.error());
    }
  }
  return ExchangePinForToken(tokenServerEndpoints_, pin);
}

common::Status RemoteController::HoldForConfirmation(const std::string& token) {
  if (auto held = pending_.Add(PendingSource::Handover, token); !held) {
    return common::Fail(held.error());
  }
  return {};
}

// The callback stores the API component under an exclusive lock on mu_, which IsAPIRunning reads
// under a shared lock.
common::Result<bool> RemoteController::InitInstance(const std::string& pin) {
  return controller::InitInstance(pin, apiPort_, weak_from_this(), *lifecycleManager_,
                                  [this](std::shared_ptr<APIComponent> api) {
                                    std::unique_lock lock(mu_);
                                    apiComponent_ = std::move(api);
                                  });
}

bool RemoteController::IsAPIRunning() const {
  std::shared_lock lock(mu_);
  return apiComponent_ && apiComponent_->IsRunning();
}

}  // namespace controller
