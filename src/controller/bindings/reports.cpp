/*
 * Answers read-only questions about bindings, such as the UI list, the detail view, running UDP
 * servers, latency and discovery caches, and sends a binding's metadata to its relay. Each method
 * copies what it needs from the binding table under a shared lock on mu_, releases it, and only
 * then asks relay clients, UDP servers or a binding's own locks. This keeps the lock order of
 * controller first, binding second, and no controller lock is held while a client is queried.
 * Discovery caches are copied whole through CopyCache, so that servers are asked about without the
 * cache lock. logCachesAndServers is the work of the periodic task set up in Start.
 */
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "common/jwt.h"
#include "common/time_text.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bindings/remote_controller.h"
#include "controller/bridging/knx_udp_to_wss_handler.h"
#include "controller/bridging/udp_server_component.h"
#include "controller/relay/wss_client_component.h"
#include "wss_client/client.h"

namespace controller {
namespace {

using nlohmann::json;

// Copies the whole map under the binding's shared cache lock, so that callers can ask each server
// for its state without holding that lock.
std::map<std::string, KNXDiscoveryInfo> CopyCache(const UDPtoWSSBinding& binding) {
  std::shared_lock lock(binding.DiscoveryCacheMutex);
  return binding.DiscoveryCache;
}

// Uses the steady clock so that changes to the wall clock do not affect it; the result is
// truncated to whole milliseconds.
std::int64_t MillisSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begin)
      .count();
}

}  // namespace

// The shared pointer it returns stays valid even if the binding is removed from the table
// afterwards.
common::Result<BindingPtr> RemoteController::GetBindingByID(const std::string& bindingID) const {
  std::shared_lock lock(mu_);
  const auto it = bindings_.find(bindingID);
  if (it == bindings_.end()) {
    return common::Fail(common::Wrapf(ErrNotFound, "binding with ID {}", bindingID));
  }
  return it->second;
}

// One row per binding is copied under mu_: the binding, its client, the client ID and the
// disconnect reason. Handler and cache locks are taken later, one binding at a time.
json RemoteController::ListActiveBindings() const {
  struct Row {
    BindingPtr binding;
    std::shared_ptr<WSSClientComponent> client;
    std::string clientID;
    std::string reason;
  };
  std::vector<Row> rows;
  {
    std::shared_lock lock(mu_);
    rows.reserve(bindings_.size());
    for (const auto& [id, binding] : bindings_) {
      rows.push_back(
          {binding, binding->WSSClient, binding->WSSClientID, binding->DisconnectReason});
    }
  }
  // The relay client's state is asked for without the controller's lock: its locks are its own.
  json list = json::array();
  for (const auto& [binding, component, clientID, reason] : rows) {
    const std::string& id = binding->ID;
    json servers = json::array();
    // server_count counts every handler route, while udp_servers lists only routes that have both
    // a handler and a UDP server. For example, three routes where one has no server give
    // server_count 3 and two IDs.
    std::size_t handlerCount = 0;
    {
      std::shared_lock handlers(binding->UDPHandlersMutex);
      handlerCount = binding->UDPHandlers.size();
      for (const auto& [key, route] : binding->UDPHandlers) {
        if (auto server = route.Handler ? route.Handler->UDPServer() : nullptr) {
          servers.push_back(server->ID());
        }
      }
    }
    std::size_t cacheSize = 0;
    {
      std::shared_lock cache(binding->DiscoveryCacheMutex);
      cacheSize = binding->DiscoveryCache.size();
    }
    // Stays "disconnected" when there is no component or no client. is_connected is true only when
    // the state is exactly "connected".
    std::string state = "disconnected";
    if (component) {
      if (auto client = component->GetClient()) state = client->GetConnectionState();
    }
    list.push_back({
        {"id", id},
        {"device_uuid", binding->Claims.DeviceUUID},
        {"connection_type", binding->Claims.ConnectionType},
        {"caller_ip", binding->Claims.CallerIP},
        {"role", binding->Claims.Role},
        {"expires_at", common::FormatRFC3339(binding->Claims.Expiration)},
        {"udp_servers", std::move(servers)},
        {"wss_client", clientID},
        {"is_expired", common::jwt::IsExpired(binding->Claims.Expiration)},
        {"server_count", handlerCount},
        {"discovery_cache_size", cacheSize},
        {"is_connected", state == "connected"},
        {"connection_state", state},
        {"disconnect_reason", reason},
        // What the page's card shows from the token, so that a reloaded page needs no copy.
        {"project_name", binding->Claims.ProjectName},
        {"user_first_name", binding->Claims.UserFirstName},
        {"user_last_name", binding->Claims.UserLastName},
        {"user_email", binding->Claims.UserEmail},
        {"relay_name", binding->Claims.RelayName},
        {"relay_country", binding->Claims.RelayCountry},
        {"insecure_skip_verify", binding->InsecureSkipVerify},
        {"unencrypted", binding->Unencrypted},
    });
  }
  return list;
}

// Several sources are combined: the client ID read under mu_, traffic from the registered client,
// servers from the discovery cache and the running-server list. Only a missing binding fails;
// every other gap leaves a default value.
common::Result<json> RemoteController::GetBindingDetails(const std::string& bindingID) {
  const auto begin = std::chrono::steady_clock::now();
  Log().Debug().Msgf("DEBUG: GetBindingDetails started for binding {}", bindingID);
  auto found = GetBindingByID(bindingID);
  if (!found) {
    Log().Warn().Msgf("ERROR: GetBindingDetails failed to get binding {}", bindingID);
    return common::Fail(common::Wrap(found.error(), "get binding by ID"));
  }
  const BindingPtr& binding = *found;
  std::string clientID;
  {
    std::shared_lock lock(mu_);
    clientID = binding->WSSClientID;
  }

  // Each traffic field stays "N/A" when the component is missing, is of another type, or has no
  // client.
  json traffic = {{"tx", "N/A"}, {"rx", "N/A"}, {"tx_rate", "N/A"}, {"rx_rate", "N/A"}};
  if (auto component = std::dynamic_pointer_cast<WSSClientComponent>(
          lifecycleManager_->GetComponent(clientID))) {
    if (auto client = component->GetClient()) {
      const auto stats = client->GetTrafficStats();
      traffic = {{"tx", stats.TotalSent},
                 {"rx", stats.TotalReceived},
                 {"tx_rate", stats.SendRate},
                 {"rx_rate", stats.ReceiveRate}};
    }
  }

  const auto cache = CopyCache(*binding);
  json servers = json::array();
  // Built from discovery cache entries, not handler routes, so server_count here is the number of
  // cache entries that have a server. This can differ from ListActiveBindings' count for the same
  // binding.
  for (const auto& [key, entry] : cache) {
    const auto& server = entry.UDPServer;
    if (!server) continue;
    json map = {{"server_id", server->ID()},      {"handler_key", key},
                {"local_port", server->Port()},   {"is_running", server->IsRunning()},
                {"last_active", entry.Timestamp}, {"device_name", entry.DeviceName},
                {"address", entry.Address}};
    if (const auto target = server->TargetEndpoint()) {
      map["endpoint_addr"] = target->Address.String();
      map["endpoint_port"] = target->Port;
    }
    if (const std::string name = server->FriendlyName(); !name.empty()) map["name"] = name;
    servers.push_back(std::move(map));
  }

  json running = json::array();
  // A failure here is only logged, and the details are returned with an empty list.
  if (auto list = GetRunningUDPServersForBinding(bindingID)) {
    running = std::move(*list);
  } else {
    Log()
        .Error()
        .Err(list.error())
        .Msgf("Error getting running UDP servers for binding {}", bindingID);
  }

  const common::Time last = binding->LastDiscoveryReceived();
  // A zero time means no discovery has arrived, which gives "never" and "N/A" rather than a date
  // from the epoch.
  const bool never = common::IsZero(last);
  const std::size_t serverCount = servers.size();
  const std::size_t runningCount = running.size();
  json details = {
      {"id", binding->ID},
      {"device_uuid", binding->Claims.DeviceUUID},
      {"connection_type", binding->Claims.ConnectionType},
      {"caller_ip", binding->Claims.CallerIP},
      {"role", binding->Claims.Role},
      {"expires_at", common::FormatRFC3339(binding->Claims.Expiration)},
      {"is_expired", common::jwt::IsExpired(binding->Claims.Expiration)},
      {"issued_at", common::FormatRFC3339(binding->Claims.IssuedAt)},
      {"relay_api", binding->Claims.RelayAPI},
      {"relay_name", binding->Claims.RelayName},
      {"relay_country", binding->Claims.RelayCountry},
      {"project_name", binding->Claims.ProjectName},
      {"wss_client_id", clientID},
      {"udp_servers", std::move(servers)},
      {"running_udp_servers", std::move(running)},
      {"server_count", serverCount},
      {"traffic_stats", std::move(traffic)},
      {"discovery_cache_size", cache.size()},
      {"last_discovery_received", never ? "never" : common::FormatRFC3339(last)},
      {"time_since_last_discovery",
       never ? "N/A" : common::FormatDuration(common::Clock::now() - last)},
  };
  Log().Debug().Msgf(
      "DEBUG: GetBindingDetails completed for binding {} in {} ms with {} servers, {} running "
      "servers, {} cache entries",
      bindingID, MillisSince(begin), serverCount, runningCount, cache.size());
  return details;
}

common::Result<json> RemoteController::GetRunningUDPServersForBinding(
    const std::string& bindingID) const {
  const auto begin = std::chrono::steady_clock::now();
  Log().Debug().Msgf("GetRunningUDPServersForBinding started for binding {}", bindingID);
  BindingPtr binding;
  {
    std::shared_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    if (it != bindings_.end()) binding = it->second;
  }
  if (!binding) {
    Log().Error().Msgf("GetRunningUDPServersForBinding failed to get binding {}: binding not found",
                       bindingID);
    return common::Fail(common::Wrapf(ErrNotFound, "binding with ID {} not found", bindingID));
  }
  json list = json::array();
  for (const auto& [key, entry] : CopyCache(*binding)) {
    const auto& server = entry.UDPServer;
    if (!server || !server->IsRunning()) continue;
    json map = {{"serverID", server->ID()},
                {"localAddress", fmt::format("127.0.0.1:{}", server->Port())},
                {"handlerKey", key},
                {"address", entry.Address},
                {"lastDiscovered", entry.Timestamp}};
    if (const auto read = server->GetLastReadAt())
      map["lastReadAt"] = common::FormatRFC3339Nano(*read);
    if (const auto write = server->GetLastWriteAt()) {
      map["lastWriteAt"] = common::FormatRFC3339Nano(*write);
    }
    if (const auto target = server->TargetEndpoint()) {
      map["remoteAddress"] = fmt::format("{}:{}", target->Address.String(), target->Port);
    }
    // The device name from the cache is preferred over the server's friendly name; the field is
    // left out when both are empty.
    const std::string name = !entry.DeviceName.empty() ? entry.DeviceName : server->FriendlyName();
    if (!name.empty()) map["friendlyName"] = name;
    list.push_back(std::move(map));
  }
  Log().Debug().Msgf(
      "GetRunningUDPServersForBinding completed for binding {} in {} ms with {} servers", bindingID,
      MillisSince(begin), list.size());
  return list;
}

// Goes through getWSSClientForBinding, so asking for latency may start a client that has stopped.
common::Result<std::vector<wss_client::LatencyInfo>> RemoteController::GetBindingLatencyInfo(
    const std::string& bindingID) {
  auto component = getWSSClientForBinding(bindingID);
  if (!component) return common::Fail(common::Wrap(component.error(), "get WSS client"));
  return (*component)->GetLatencyInfo();
}

common::Result<std::map<std::string, KNXDiscoveryInfo>> RemoteController::GetKNXDiscoveryCache(
    const std::string& bindingID) const {
  auto binding = GetBindingByID(bindingID);
  if (!binding) return common::Fail(common::Wrap(binding.error(), "get binding by ID"));
  return CopyCache(**binding);
}

// Unlike the other readers, this holds the binding's cache lock for all the logging instead of
// working on a copy.
void RemoteController::PrintKNXDiscoveryCache(const std::string& bindingID) const {
  auto binding = GetBindingByID(bindingID);
  if (!binding) {
    Log().Debug().Msgf("Cannot print cache: binding with ID {} not found", bindingID);
    return;
  }
  std::shared_lock lock((*binding)->DiscoveryCacheMutex);
  Log().Debug().Msgf("KNX Discovery Cache for binding {} contains {} entries:", bindingID,
                     (*binding)->DiscoveryCache.size());
  for (const auto& [key, entry] : (*binding)->DiscoveryCache) {
    Log().Debug().Msgf("  - Key={}, DeviceName={}, Address={}, Timestamp={}, DataSize={}", key,
                       entry.DeviceName, entry.Address, entry.Timestamp, entry.Data.size());
  }
}

// Returns ErrNotFound when the binding or its registered component is missing and ErrInvalid when
// the component is of another type. The send itself runs without mu_.
common::Status RemoteController::SendMetadata(const std::string& bindingID,
                                              const nlohmann::json& metadata) {
  std::string clientID;
  {
    std::shared_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    if (it == bindings_.end()) {
      return common::Fail(common::Wrapf(ErrNotFound, "binding with ID {}", bindingID));
    }
    clientID = it->second->WSSClientID;
  }
  const auto registered = lifecycleManager_->GetComponent(clientID);
  if (!registered) {
    return common::Fail(
        common::Wrapf(ErrNotFound, "WSS client component for binding {}", bindingID));
  }
  const auto component = std::dynamic_pointer_cast<WSSClientComponent>(registered);
  if (!component) {
    return common::Fail(common::Wrap(ErrInvalid, "component is not a WSSClientComponent"));
  }
  Log().Debug().Msgf("Sending metadata for binding {}", bindingID);
  return component->SendMetadata(metadata);
}

// Runs every kPeriodicInterval (5 s) on a snapshot of the bindings. It first counts the cache
// entries that have a server and how many of those run, then logs every entry, including ones with
// no server.
void RemoteController::logCachesAndServers() const {
  for (const BindingPtr& binding : SnapshotBindings()) {
    const auto cache = CopyCache(*binding);
    int servers = 0;
    int running = 0;
    for (const auto& [key, entry] : cache) {
      if (!entry.UDPServer) continue;
      ++servers;
      if (entry.UDPServer->IsRunning()) ++running;
    }
    Log().Debug().Msgf("Found {} UDP servers in binding {} ({} running)", servers, binding->ID,
                       running);
    Log().Debug().Msgf("=== Discovery Cache & Servers for Binding {} ({} items) ===", binding->ID,
                       cache.size());
    for (const auto& [key, entry] : cache) {
      const auto& server = entry.UDPServer;
      const std::string description =
          server ? fmt::format("Server(ID:{}, Port:{}, Running:{})", server->ID(), server->Port(),
                               server->IsRunning())
                 : "No server reference";
      Log().Debug().Msgf("Key: {}, Device: {}, Address: {}, Time: {} | {}", key, entry.DeviceName,
                         entry.Address, entry.Timestamp, description);
    }
    Log().Debug().Msgf("=== End of Discovery Cache & Servers for Binding {} ===\n", binding->ID);
  }
}

}  // namespace controller
