/*
 * Takes bindings of the remote controller down. DisconnectFromRelay and
 * terminalDisconnectFromRelay both start with beginClosing, which marks the binding Closing and
 * waits for its running work. Under mu_ they then check that the map still holds that same binding
 * and pick its UDP server components; after the lock is released they stop and unregister those
 * components, and stopBindingClient handles the binding's WSS client. The plain disconnect
 * notifies the relay and erases the binding, while the terminal one keeps it, emptied and given
 * the peer reason, for CleanupDisconnectedBindings to remove later. Stop closes every binding,
 * notifies those still connected, then stops the directly started components and everything in the
 * lifecycle manager.
 */
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/jwt.h"
#include "common/time_text.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bindings/remote_controller.h"
#include "controller/bridging/knx_discovery_server_component.h"
#include "controller/bridging/knx_udp_to_wss_handler.h"
#include "controller/bridging/udp_server_component.h"
#include "controller/local_api/api_component.h"
#include "controller/relay/wss_client_component.h"
#include "wss_client/client.h"

namespace controller {
namespace {

// Every failed binding lookup in this file wraps ErrNotFound, so callers can match an unknown or
// already removed binding against that error.
common::Error BindingNotFound(const std::string& bindingID) {
  return common::Wrapf(ErrNotFound, "binding with ID {}", bindingID);
}

// Log texts of one disconnect flavour: the user's (with a notification) or the relay's.
struct DisconnectTexts {
  const char* byBindingPattern;
  const char* byServerPrefix;
};

// True when name ends in "-Binding-" followed by the ID of a binding other than self. Example:
// name "UDP-Server-x-Binding-b2", self "b1", bindings b1 and b2; b1 is skipped as self, b2's
// suffix matches, so true.
bool NamesOtherBinding(const std::string& name, const std::string& self,
                       const std::map<std::string, BindingPtr>& bindings) {
  for (const auto& [id, other] : bindings) {
    if (id != self && name.ends_with("-Binding-" + id)) return true;
  }
  return false;
}

// IDs of the binding's UDP server components: those of its handlers, those named after the
// binding, and unnamed-binding UDP servers that no other connected binding's handler uses.
// Called with the controller's lock held.
std::set<std::string> SelectUDPComponents(const UDPtoWSSBinding& binding,
                                          const std::map<std::string, BindingPtr>& bindings,
                                          lifecyclemanager::LifecycleManager& manager,
                                          bool terminal) {
  // terminal changes only the log texts here; the same components are picked either way.
  std::set<std::string> selected;
  std::map<std::string, UDPHandlerRoute> handlers;
  {
    // The table is copied under its own lock, so the loop below calls into each handler without
    // holding UDPHandlersMutex.
    std::shared_lock lock(binding.UDPHandlersMutex);
    handlers = binding.UDPHandlers;
  }
  if (terminal) {
    Log().Debug().Msgf("Terminal disconnect - Checking {} handlers in UDP handlers map",
                       handlers.size());
  }
  for (const auto& [key, route] : handlers) {
    // A route without a handler, or a handler without a server, adds nothing.
    const auto server = route.Handler ? route.Handler->UDPServer() : nullptr;
    if (!server) {
      if (terminal) {
        Log().Debug().Msgf("Terminal disconnect - Handler has nil UDP server (key: {})", key);
      }
      continue;
    }
    if (terminal) {
      Log().Debug().Msgf("Terminal disconnect - Found UDP server from handlers map: {} (key: {})",
                         server->ID(), key);
    }
    selected.insert(server->ID());
  }
  if (terminal) {
    Log().Debug().Msgf("Terminal disconnect - Found {} UDP servers from handlers map",
                       selected.size());
  }

  // Servers that a handler of another connected binding still uses.
  std::set<std::string> others;
  for (const auto& [id, other] : bindings) {
    // This binding itself, and bindings with an empty WSSClientID, cannot keep a server in use.
    if (id == binding.ID || other->WSSClientID.empty()) continue;
    std::shared_lock lock(other->UDPHandlersMutex);
    for (const auto& [key, route] : other->UDPHandlers) {
      if (auto server = route.Handler ? route.Handler->UDPServer() : nullptr) {
        others.insert(server->ID());
      }
    }
  }

  const std::string prefix = terminal ? "Terminal disconnect - " : "";
  const std::string pattern = "-Binding-" + binding.ID;
  // Every registered component is judged by its name; an ID whose component can no longer be
  // fetched is skipped.
  const auto components = manager.ListComponents();
  Log().Debug().Msgf("{}Searching for UDP components with pattern '{}' among {} total components",
                     prefix, pattern, components.size());
  for (const auto& [id, status] : components) {
    const auto component = manager.GetComponent(id);
    if (!component) continue;
    const std::string name = component->Name();
    Log().Debug().Msgf("{}Checking component {} with name '{}'", prefix, id, name);
    // A name holding this binding's pattern is taken without the others check; only bare
    // "UDP-Server-" names go through that check, and names matching neither test are not picked
    // here.
    if (name.find(pattern) != std::string::npos) {
      Log().Debug().Msgf("{}Found UDP component by binding pattern: {} ({})", prefix, id, name);
      selected.insert(id);
    } else if (name.starts_with("UDP-Server-")) {
      // A handler table fills only with tool traffic, so the name is what tells that a server
      // stands for an interface of another home that is still in the table.
      if (others.contains(id) || NamesOtherBinding(name, binding.ID, bindings)) {
        if (terminal) {
          Log().Debug().Msgf(
              "Terminal disconnect - Skipping UDP component (belongs to other binding): {} ({})",
              id, name);
        }
        continue;
      }
      Log().Debug().Msg(fmt::format(
          fmt::runtime(terminal ? "Terminal disconnect - Found UDP component by UDP-Server "
                                  "prefix (safe): {} ({})"
                                : "Found UDP component by UDP-Server prefix: {} ({})"),
          id, name));
      selected.insert(id);
    }
  }
  // Being a set, a server found both through a handler and by name is stopped once.
  return selected;
}

// Used only for logging; takes DiscoveryCacheMutex shared while the callers already hold mu_.
std::size_t CacheSize(const UDPtoWSSBinding& binding) {
  std::shared_lock lock(binding.DiscoveryCacheMutex);
  return binding.DiscoveryCache.size();
}

// How long beginClosing waits for a binding's running work before going on without it.
constexpr auto kBindingWorkWait = std::chrono::seconds(10);

}  // namespace

// Returns nullptr for an unknown ID. Closing is set under the exclusive lock, so a
// PublishUnlessClosing under the shared lock either finished before or sees the flag. The wait of
// up to 10 s runs with mu_ released, and the binding stays in the map for the caller to erase or
// empty.
BindingPtr RemoteController::beginClosing(const std::string& bindingID) {
  BindingPtr binding;
  {
    std::unique_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    if (it == bindings_.end()) return nullptr;
    binding = it->second;
    binding->Closing = true;
  }
  pauseAt("disconnect.closing");
  // Each unit ends within its own time limits (a server start waits at most a second or two).
  if (!binding->Work.WaitFor(kBindingWorkWait)) {
    Log().Warn().Msgf("Work of binding {} still runs after {}, disconnecting anyway", bindingID,
                      common::FormatDuration(kBindingWorkWait));
  }
  return binding;
}

common::Status RemoteController::DisconnectFromRelay(const std::string& bindingID) {
  std::string clientID;
  std::set<std::string> udpComponents;
  // Fails only for a binding that is unknown or was taken by a concurrent disconnect; every later
  // stop, unregister or notification failure is only logged, and the call still succeeds.
  BindingPtr binding = beginClosing(bindingID);
  if (!binding) return common::Fail(BindingNotFound(bindingID));
  {
    std::unique_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    // Another disconnect of the same binding got here first.
    if (it == bindings_.end() || it->second != binding) {
      return common::Fail(BindingNotFound(bindingID));
    }
    Log().Debug().Msgf("Removing KNX Discovery Cache for binding {} with {} entries", bindingID,
                       CacheSize(*binding));
    clientID = binding->WSSClientID;
    // After the relay ended it, its own disconnect has taken (or is taking) the servers down.
    if (binding->DisconnectReason != kDisconnectReasonPeer) {
      udpComponents = SelectUDPComponents(*binding, bindings_, *lifecycleManager_, false);
    }
    // Erased while still under mu_, so a concurrent disconnect's identity check fails from here
    // on.
    bindings_.erase(it);
  }

  Log().Debug().Msgf("Stopping and unregistering {} UDP server components for binding {}",
                     udpComponents.size(), bindingID);
  // Runs after mu_ is released; each component is stopped before it is unregistered, and a failure
  // of either step is logged without ending the loop.
  for (const std::string& id : udpComponents) {
    Log().Debug().Msgf("Stopping UDP server component {}", id);
    if (auto stopped = lifecycleManager_->StopComponent(id); !stopped) {
      Log().Error().Err(stopped.error()).Msgf("Failed to stop UDP server component {}", id);
    }
    if (auto removed = lifecycleManager_->UnregisterComponent(id); !removed) {
      Log().Error().Err(removed.error()).Msgf("Failed to unregister UDP server component {}", id);
    }
  }

  Log().Debug().Msgf("Sending disconnect notification and stopping WSS client component {}",
                     clientID);
  const auto component =
      std::dynamic_pointer_cast<WSSClientComponent>(lifecycleManager_->GetComponent(clientID));
  // A missing component, or one of another type, yields no client: no notification is sent, but
  // stopBindingClient still unregisters the ID.
  const auto client = component ? component->GetClient() : nullptr;
  if (client) {
    // If the token cannot be decoded, the notification still goes out, with a default-constructed
    // Time as its issued-at value.
    common::Time issuedAt = common::Time{};
    if (auto claims = extractClaims(binding->Token)) {
      issuedAt = claims->IssuedAt;
    } else {
      Log().Warn().Msgf("Failed to extract claims from token for binding {}", bindingID);
    }
    if (auto sent = client->SendDisconnectWithData(
            issuedAt, fmt::format("Disconnecting binding {}", bindingID));
        sent) {
      Log().Debug().Msgf("Sent disconnect notification for binding {}", bindingID);
    } else {
      Log()
          .Warn()
          .Err(sent.error())
          .Msgf("Failed to send disconnect notification for binding {}", bindingID);
    }
  }
  stopBindingClient(clientID, component, false);
  Log().Debug().Msgf("Successfully disconnected from relay for binding {}", bindingID);
  return {};
}

// Unregisters first, then stops. If unregistering removed the component, the manager no longer
// finds it, so the pointer held by the caller is stopped directly; if it is still registered, the
// manager stops it. terminal changes only the log texts and drops the first debug line.
void RemoteController::stopBindingClient(const std::string& clientID,
                                         const std::shared_ptr<WSSClientComponent>& component,
                                         bool terminal) {
  const auto client = component ? component->GetClient() : nullptr;
  if (client && !terminal) {
    Log().Debug().Msgf(
        "About to stop WSS client - Component ID: {}, Client ID: {}, Client running: {}", clientID,
        client->ID(), client->IsRunning());
  }
  const std::string ok = terminal ? "SUCCESS: " : "";
  const std::string bad = terminal ? "ERROR: " : "";
  if (auto removed = lifecycleManager_->UnregisterComponent(clientID); removed) {
    Log().Debug().Msgf("{}Unregistered WSS client component {}", ok, clientID);
  } else {
    Log()
        .Error()
        .Err(removed.error())
        .Msgf("{}Failed to unregister WSS client component {}", bad, clientID);
  }
  if (lifecycleManager_->GetComponent(clientID)) {
    if (auto stopped = lifecycleManager_->StopComponent(clientID); stopped) {
      Log().Debug().Msgf("{}Stopped WSS client component {}", ok, clientID);
    } else {
      Log()
          .Error()
          .Err(stopped.error())
          .Msgf("{}Failed to stop WSS client component {}", bad, clientID);
    }
  } else if (component) {
    if (auto stopped = component->Stop(); stopped) {
      Log().Debug().Msgf("{}Stopped WSS client component directly {}", ok, clientID);
    } else {
      Log()
          .Error()
          .Err(stopped.error())
          .Msgf("{}Failed to stop WSS client component directly {}", bad, clientID);
    }
  } else {
    Log().Debug().Msgf("{}WSS client component {} was not found before unregister",
                       terminal ? "DEBUG: " : "", clientID);
  }

  // The last check only logs: either that the ID is gone or, when it is still registered, the
  // client's state.
  if (!lifecycleManager_->GetComponent(clientID)) {
    Log().Debug().Msg(fmt::format(
        fmt::runtime(terminal ? "DEBUG: Component {} no longer exists in lifecycle manager after "
                                "terminal disconnect (expected)"
                              : "Component {} no longer exists in lifecycle manager (expected "
                                "after unregister)"),
        clientID));
  } else if (client) {
    Log().Debug().Msg(fmt::format(
        fmt::runtime(terminal ? "DEBUG: After terminal disconnect stop - Client ID: {}, Client "
                                "running: {}, Client connected: {}"
                              : "After stop - Client ID: {}, Client running: {}, Client "
                                "connected: {}"),
        client->ID(), client->IsRunning(), client->IsConnected()));
  }
}

// Same lookup and identity checks as DisconnectFromRelay, but no notification is sent and the
// binding stays in bindings_ with an empty WSSClientID, no client, no handlers, an empty discovery
// cache and the peer reason. HandleKNXDiscovery then ignores it, and CleanupDisconnectedBindings
// erases it.
common::Status RemoteController::terminalDisconnectFromRelay(const std::string& bindingID) {
  pauseAt("disconnect.terminal");
  std::string clientID;
  std::shared_ptr<WSSClientComponent> component;
  std::set<std::string> udpComponents;
  const BindingPtr closing = beginClosing(bindingID);
  if (!closing) return common::Fail(BindingNotFound(bindingID));
  {
    std::unique_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    if (it == bindings_.end() || it->second != closing) {
      return common::Fail(BindingNotFound(bindingID));
    }
    const BindingPtr& binding = it->second;
    Log().Debug().Msgf(
        "Terminal disconnect: Clearing KNX Discovery Cache for binding {} with {} entries",
        bindingID, CacheSize(*binding));
    clientID = binding->WSSClientID;
    // Must come before the handler table is cleared below, because the selection reads it; unlike
    // DisconnectFromRelay, it runs even when the reason is already the peer's.
    udpComponents = SelectUDPComponents(*binding, bindings_, *lifecycleManager_, true);
    binding->WSSClientID.clear();
    binding->WSSClient.reset();
    // With the peer reason set, a later DisconnectFromRelay of this still-present binding skips
    // the UDP selection.
    binding->DisconnectReason = kDisconnectReasonPeer;
    {
      std::unique_lock handlers(binding->UDPHandlersMutex);
      binding->UDPHandlers.clear();
    }
    std::size_t cleared = 0;
    {
      std::unique_lock cache(binding->DiscoveryCacheMutex);
      cleared = binding->DiscoveryCache.size();
      binding->DiscoveryCache.clear();
    }
    Log().Debug().Msgf("Terminal disconnect: Cleared {} discovery cache entries for binding {}",
                       cleared, bindingID);
  }

  Log().Debug().Msgf(
      "Terminal disconnect: Stopping and unregistering {} UDP server components for binding {}",
      udpComponents.size(), bindingID);
  for (const std::string& id : udpComponents) {
    Log().Debug().Msgf("Terminal disconnect: Stopping UDP server component {}", id);
    if (auto stopped = lifecycleManager_->StopComponent(id); !stopped) {
      Log().Warn().Err(stopped.error()).Msgf("Warning: Failed to stop UDP server component {}", id);
    }
    if (auto removed = lifecycleManager_->UnregisterComponent(id); !removed) {
      Log()
          .Warn()
          .Err(removed.error())
          .Msgf("Warning: Failed to unregister UDP server component {}", id);
    }
  }

  Log().Debug().Msgf(
      "Terminal disconnect: Stopping WSS client component {} (no disconnect notification needed)",
      clientID);
  component =
      std::dynamic_pointer_cast<WSSClientComponent>(lifecycleManager_->GetComponent(clientID));
  // The client is stopped directly here, and stopBindingClient below then unregisters and stops
  // its component.
  if (const auto client = component ? component->GetClient() : nullptr) {
    Log().Debug().Msgf("Terminal disconnect: Directly stopping WSS client {}", client->ID());
    if (auto stopped = client->Stop(); stopped) {
      Log().Debug().Msgf("SUCCESS: Directly stopped WSS client {}", client->ID());
    } else {
      Log().Warn().Err(stopped.error()).Msg("WARNING: Failed to stop WSS client directly");
    }
  }
  stopBindingClient(clientID, component, true);
  Log().Debug().Msgf(
      "Successfully completed terminal disconnect from relay for binding {} (binding preserved for "
      "inspection)",
      bindingID);
  return {};
}

// Reads the binding under the shared lock, then works on copies. Errors, in order: unknown
// binding, empty client ID (ErrInvalid), no registered component (ErrNotFound), a component of
// another type (ErrInvalid), an undecodable token. A component without a client returns success
// without sending anything.
common::Status RemoteController::sendDisconnectNotificationForBinding(const std::string& bindingID,
                                                                      const std::string& reason) {
  BindingPtr binding;
  std::string clientID;
  {
    std::shared_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    if (it == bindings_.end()) return common::Fail(BindingNotFound(bindingID));
    binding = it->second;
    clientID = binding->WSSClientID;
  }
  if (clientID.empty()) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "binding {} has no active WSS client", bindingID));
  }
  const auto registered = lifecycleManager_->GetComponent(clientID);
  if (!registered) {
    return common::Fail(
        common::Wrapf(ErrNotFound, "WSS client component for binding {}", bindingID));
  }
  const auto component = std::dynamic_pointer_cast<WSSClientComponent>(registered);
  if (!component) {
    return common::Fail(common::Wrapf(
        ErrInvalid, "component is not a WSSClientComponent for binding {}", bindingID));
  }
  auto claims = extractClaims(binding->Token);
  if (!claims)
    return common::Fail(common::Wrap(claims.error(), "extract claims from binding token"));
  if (const auto client = component->GetClient()) {
    if (auto sent = client->SendDisconnectWithData(
            claims->IssuedAt, fmt::format("{} (binding: {})", reason, bindingID));
        !sent) {
      return common::Fail(common::Wrap(sent.error(), "send disconnect notification"));
    }
    Log().Debug().Msgf("Sent disconnect notification for binding {}: {}", bindingID, reason);
  }
  return {};
}

// Erases every binding whose WSSClientID is empty, such as those left by
// terminalDisconnectFromRelay, without stopping anything, and returns how many were erased; the
// IDs are logged once the lock is released.
int RemoteController::CleanupDisconnectedBindings() {
  std::vector<std::string> removed;
  {
    std::unique_lock lock(mu_);
    for (auto it = bindings_.begin(); it != bindings_.end();) {
      if (it->second->WSSClientID.empty()) {
        removed.push_back(it->first);
        it = bindings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!removed.empty()) {
    Log().Debug().Msgf("Cleaned up {} disconnected bindings: {}", removed.size(),
                       common::FormatList(removed));
  }
  return static_cast<int>(removed.size());
}

// Three cases. Connected and unexpired is refused with ErrInvalid; connected and expired goes
// through DisconnectFromRelay first, whose failure is only logged; not connected is erased
// whatever its expiry. The shared lock is released before the disconnect, which takes mu_ itself.
common::Status RemoteController::CleanupSpecificBinding(const std::string& bindingID) {
  bool connected = false;
  bool expired = false;
  {
    std::shared_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    if (it == bindings_.end()) return common::Fail(BindingNotFound(bindingID));
    connected = !it->second->WSSClientID.empty();
    expired = common::jwt::IsExpired(it->second->Claims.Expiration);
  }
  if (connected && !expired) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "cleanup connected binding {} - disconnect it first", bindingID));
  }
  if (connected) {
    Log().Debug().Msgf("Binding {} is expired, forcing cleanup of connected components", bindingID);
    if (auto gone = DisconnectFromRelay(bindingID); !gone) {
      Log()
          .Warn()
          .Err(gone.error())
          .Msgf("Warning: failed to cleanly disconnect expired binding {}", bindingID);
    }
  }
  std::unique_lock lock(mu_);
  // Zero erased means DisconnectFromRelay already removed it; both outcomes succeed.
  if (bindings_.erase(bindingID) > 0) {
    Log().Debug().Msgf("Cleaned up binding {} (was expired: {})", bindingID, expired);
  } else {
    Log().Debug().Msgf("Binding {} was already removed during disconnect cleanup", bindingID);
  }
  return {};
}

// Always returns success; every failure is logged.
common::Status RemoteController::Stop() {
  stopped_.store(true);
  std::vector<std::string> ids;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (const auto& [id, binding] : bindings_) ids.push_back(id);
  }
  // Closed first, so that a discovery report or connect still running publishes nothing after
  // the components below have stopped.
  std::vector<std::string> connected;
  for (const std::string& id : ids) {
    // beginClosing leaves bindings in the map, so the notifications below still find them. Each
    // call can wait up to 10 s, so three bindings with stuck work delay the stop by up to 30 s.
    if (const BindingPtr binding = beginClosing(id); binding && !binding->WSSClientID.empty()) {
      connected.push_back(id);
    }
  }
  for (const std::string& id : connected) {
    Log().Debug().Msgf("Sending disconnect notification for binding {} during controller stop", id);
    if (auto sent = sendDisconnectNotificationForBinding(id, "Controller stopping"); !sent) {
      Log().Warn().Msgf("Failed to send disconnect notification for binding {}: {}", id,
                        sent.error());
    }
  }
  // Both were started directly, not through the manager, which stops only what it started.
  std::shared_ptr<KNXDiscoveryServerComponent> responder;
  std::shared_ptr<APIComponent> api;
  {
    std::shared_lock lock(mu_);
    responder = knxDiscoveryServer_;
    api = apiComponent_;
  }
  if (responder && responder->IsRunning()) {
    if (auto stopped = responder->Stop(); !stopped) {
      Log().Warn().Err(stopped.error()).Msg("Failed to stop KNX Discovery Server");
    }
  }
  if (api && api->IsRunning()) {
    if (auto stopped = api->Stop(); !stopped) {
      Log().Warn().Err(stopped.error()).Msg("Failed to stop API component");
    }
  }
  // Runs last, so the WSS clients are still registered and running when the notifications above
  // are sent.
  lifecycleManager_->StopAll();
  return {};
}

}  // namespace controller
