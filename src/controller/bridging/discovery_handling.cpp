#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/base64.h"
#include "common/time_text.h"
#include "controller/base/binding.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bridging/discovery_facts.h"
#include "controller/bridging/knx_discovery_item.h"
#include "controller/bridging/knx_udp_to_wss_handler.h"
#include "controller/bridging/local_servers.h"
#include "controller/bridging/udp_server_component.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
namespace discovery = knx_discovery::discovery;

// A new server binds on its own thread; waiting this long for it lets a report that follows
// soon after tell a server that is still starting from one that never came up.
constexpr auto kServerStartWait = 1s;

bool ServerAlive(const std::shared_ptr<UDPServerComponent>& server) {
  // A null pointer counts as not alive, so an entry without a server is replaced just like one
  // whose server stopped.
  return server && server->IsRunning();
}

// True once the server runs; false as soon as its start has failed or the wait is over.
bool WaitUntilRunning(const lifecyclemanager::LifecycleManager& manager,
                      const UDPServerComponent& server) {
  // Polls every 2ms for at most kServerStartWait; a failed status from the manager ends the wait
  // early.
  const auto until = std::chrono::steady_clock::now() + kServerStartWait;
  while (!server.IsRunning() && std::chrono::steady_clock::now() < until) {
    const auto status = manager.GetComponentStatus(server.ID());
    if (status && *status == lifecyclemanager::kStatusFailed) return false;
    std::this_thread::sleep_for(2ms);
  }
  // Checked once more after the loop, so a server that came up right at the deadline still counts
  // as running.
  return server.IsRunning();
}

// Refreshes the entry of a response that is one of our own rewritten responses seen again by
// the home; true when one was found.
bool RefreshOwnResponse(UDPtoWSSBinding& binding, const discovery::KNXDiscoveryResponse& response) {
  std::unique_lock lock(binding.DiscoveryCacheMutex);
  for (auto& [key, entry] : binding.DiscoveryCache) {
    // Entries without stored response bytes cannot be compared and are skipped.
    if (entry.Data.empty()) continue;
    auto cached = discovery::ParseDiscoveryResponse(entry.Data);
    // Matching is by serial number alone: any cached response with the same serial, under whatever
    // key, counts as the own rewrite.
    if (!cached || cached->DeviceInfo.SerialNumber != response.DeviceInfo.SerialNumber) continue;
    const std::string before = entry.Timestamp;
    entry.Timestamp = common::FormatRFC3339(common::Clock::now());
    const std::string after = entry.Timestamp;
    const std::string cacheKey = key;
    // The key and both timestamps were copied first because the lock is released before logging.
    lock.unlock();
    Log().Debug().Msgf(
        "DUPLICATE: Device with FriendlyName '{}' and SerialNumber {} already exists incache as "
        "'{}'. Updated timestamp {} -> {}. Ignoring to prevent recursive discovery with added "
        "prefixes.",
        response.DeviceInfo.FriendlyName, common::HexLower(response.DeviceInfo.SerialNumber),
        cacheKey, before, after);
    return true;
  }
  return false;
}

// Clears the creation mark of one interface when its setup ends, whatever the outcome.
class CreationMark {
 public:
  CreationMark(std::mutex& mu, std::set<std::string>& marks, std::string mark)
      : mu_(mu), marks_(marks), mark_(std::move(mark)) {}
  // Runs on every return of AddFromReport after the mark is inserted, including failures in
  // createDiscoveryServer, so a failed setup does not block later reports for the same interface.
  ~CreationMark() {
    std::lock_guard lock(mu_);
    marks_.erase(mark_);
  }
  // Not copyable, so each mark is erased by exactly one guard.
  CreationMark(const CreationMark&) = delete;
  CreationMark& operator=(const CreationMark&) = delete;

 private:
  std::mutex& mu_;
  std::set<std::string>& marks_;
  std::string mark_;
};

}  // namespace

common::Status LocalServers::AddFromReport(const BindingPtr& binding,
                                           const common::Bytes& content) {
  {
    // Only a debug snapshot of the keys, taken under the shared lock and released before any real
    // work.
    std::shared_lock lock(binding->DiscoveryCacheMutex);
    std::vector<std::string> keys;
    for (const auto& [key, entry] : binding->DiscoveryCache) keys.push_back(key);
    Log().Debug().Msgf("Current discovery cache state - Size: {}, Keys: {}", keys.size(),
                       common::FormatList(keys));
  }
  // The receive time is recorded before parsing, so even a malformed report updates it.
  binding->SetLastDiscoveryReceived(common::Clock::now());

  auto item = ParseKNXDiscoveryMessage(content);
  if (!item) {
    Log().Error().Err(item.error()).Msg("Failed to parse KNX discovery message");
    return common::Fail(common::Wrap(item.error(), "failed to parse KNX discovery message"));
  }
  Log().Debug().Msgf("Processing KNX discovery item - DeviceName: '{}', Address: {}",
                     item->DeviceName, item->Address);
  auto data = common::Base64Decode(item->Data);
  if (!data) {
    Log().Error().Err(data.error()).Msg("Failed to decode base64 data");
    return common::Fail(common::Wrap(data.error(), "failed to decode base64 data"));
  }
  Log().Debug().Msgf("Successfully decoded base64 data, binary length: {} bytes", data->size());
  auto response = discovery::ParseDiscoveryResponse(*data);
  if (!response) {
    Log().Error().Err(response.error()).Msg("Failed to parse KNX discovery response");
    return common::Fail(common::Wrap(response.error(), "failed to parse KNX discovery response"));
  }
  Log().Debug().Msg("Successfully parsed KNX discovery response");

  DiscoveryFacts facts;
  // The target is the endpoint that the remote interface announced in its HPAI.
  facts.Remote = {response->HPAI.IPAddress, response->HPAI.Port, {}};
  facts.PrefixedName = kHomePrefix + response->DeviceInfo.FriendlyName;
  facts.IntervalSeconds =
      static_cast<int>(std::clamp<std::int64_t>(item->IntervalSeconds, INT32_MIN, INT32_MAX));
  Log().Debug().Msgf("Extracted from KNX response - IP: {}, Port: {}, FriendlyName: '{}'",
                     facts.Remote.Address, facts.Remote.Port, facts.PrefixedName);

  const std::string& ownName = response->DeviceInfo.FriendlyName;
  // A name that is only the prefix does not qualify. A prefixed name whose serial matches no
  // cached response falls through and is handled as a new interface.
  if (ownName.size() > kHomePrefix.size() && ownName.starts_with(kHomePrefix)) {
    Log().Debug().Msgf("Device FriendlyName '{}' starts with HomePrefix, checking for duplicates",
                       ownName);
    if (RefreshOwnResponse(*binding, *response)) return {};
  }
  // The raw response bytes are kept so createDiscoveryServer can rewrite them.
  facts.Response = std::move(*data);

  const std::string key =
      fmt::format("{}:{}-{}", facts.Remote.Address, facts.Remote.Port, facts.PrefixedName);
  Log().Debug().Msgf("Generated cache key: {} for device {} at {}:{}", key, facts.PrefixedName,
                     facts.Remote.Address, facts.Remote.Port);

  const std::string mark = binding->ID + "|" + key;
  // Counted before this binding's cache lock is taken, because it locks each other binding's cache
  // in turn.
  const std::size_t elsewhere = localServersElsewhere(*binding);
  std::shared_ptr<UDPServerComponent> dead;
  {
    std::unique_lock lock(binding->DiscoveryCacheMutex);
    const auto it = binding->DiscoveryCache.find(key);
    bool beingCreated = false;
    {
      // creatingMu_ is always taken inside the cache lock here, the same order as at the insert
      // below.
      std::lock_guard marks(creatingMu_);
      beingCreated = creating_.contains(mark);
    }
    if (it != binding->DiscoveryCache.end()) {
      KNXDiscoveryInfo& entry = it->second;
      const std::string before = entry.Timestamp;
      entry.Timestamp = common::FormatRFC3339(common::Clock::now());
      const std::string after = entry.Timestamp;
      const std::string name = entry.DeviceName;  // the entry may go once the lock is released
      const auto server = entry.UDPServer;
      const bool alive = ServerAlive(server);
      // A live server, or another report already setting one up, means the timestamp refresh is
      // all that is needed.
      if (alive || beingCreated) {
        lock.unlock();
        Log().Warn().Msgf(
            "Device already in discovery cache, updated timestamp: {} -> {}  (Key: {}, Name: {}, "
            "HasUDPServer: {}, UDPServerID: {})",
            before, after, key, name, server != nullptr, server ? server->ID() : "");
        return {};
      }
      // An entry whose server is gone or never bound would offer the tool an interface it
      // cannot reach: it gets a new server below.
      Log().Warn().Msgf(
          "Device already in discovery cache, updated timestamp: {} -> {}  (Key: {}, Name: {}, "
          "HasUDPServer: {}, UDPServerID: {})",
          before, after, key, entry.DeviceName, server != nullptr, server ? server->ID() : "");
      if (!server) {
        Log().Error().Msg("Device in cache but no UDP server - this indicates a cleanup problem!");
      }
      Log().Warn().Msgf("Replacing the local UDP server of {} (Key: {}), it is not running",
                        entry.DeviceName, key);
      // The old server is stopped after the locks are released; its entry stays until a successful
      // publish overwrites it under the same key.
      dead = server;
    } else if (beingCreated) {
      lock.unlock();
      Log().Debug().Msgf("Device {} is already being set up by another report (Key: {})",
                         facts.PrefixedName, key);
      return {};
    }
    std::lock_guard marks(creatingMu_);
    // A replacement reuses an existing entry's slot, so it is not checked against the limits.
    if (!dead) {
      // Counted with the servers still being set up, which are in no cache yet.
      const std::string prefix = binding->ID + "|";
      const auto own = static_cast<std::size_t>(std::ranges::count_if(
          creating_, [&](const std::string& m) { return m.starts_with(prefix); }));
      // For example, with PerBinding at 4, three cached entries plus one own mark give here = 4,
      // and the report is refused.
      const std::size_t here = binding->DiscoveryCache.size() + own;
      // Adds the other bindings' caches, every mark of any binding, and this cache.
      const std::size_t inAll = elsewhere + creating_.size() + binding->DiscoveryCache.size();
      if (here >= limits_.PerBinding || inAll >= limits_.InAll) {
        const std::string limit =
            here >= limits_.PerBinding
                ? fmt::format("binding {} has {} local servers, at most {} are allowed",
                              binding->ID, here, limits_.PerBinding)
                : fmt::format("{} local servers are open, at most {} in all", inAll, limits_.InAll);
        Log().Warn().Msgf("Refusing a local server for {} (Key: {}): {}", facts.PrefixedName, key,
                          limit);
        return common::Fail(common::Errorf("too many local servers: {}", limit));
      }
      Log().Debug().Msgf("Device not in discovery cache, creating new UDP server for {} (Key: {})",
                         facts.PrefixedName, key);
    }
    // Inserted while both locks are held, so a second report for the same key sees the mark from
    // here on.
    creating_.insert(mark);
  }
  // From here on, every return clears the mark.
  const CreationMark creation(creatingMu_, creating_, mark);
  // The old server is stopped and unregistered outside the cache lock; failures are only logged
  // because a new server is started regardless.
  if (dead) {
    if (auto stopped = manager_.StopComponent(dead->ID()); !stopped) {
      Log().Debug().Err(stopped.error()).Msgf("Stopping the replaced UDP server {}", dead->ID());
    }
    if (auto removed = manager_.UnregisterComponent(dead->ID()); !removed) {
      Log()
          .Debug()
          .Err(removed.error())
          .Msgf("Unregistering the replaced UDP server {}", dead->ID());
    }
  }
  return createDiscoveryServer(binding, key, facts);
}

std::size_t LocalServers::localServersElsewhere(const UDPtoWSSBinding& binding) const {
  const auto host = host_.lock();
  if (!host) return 0;
  std::size_t count = 0;
  for (const BindingPtr& other : host->SnapshotBindings()) {
    if (other.get() == &binding) continue;
    std::shared_lock lock(other->DiscoveryCacheMutex);
    count += other->DiscoveryCache.size();
  }
  return count;
}

common::Result<std::shared_ptr<UDPServerComponent>> LocalServers::startDiscoveryServer(
    const BindingPtr& binding, std::uint16_t port, const DiscoveryFacts& facts) {
  // The handler gets the weak host and the binding so that datagrams the server receives can reach
  // the relay.
  auto handler = std::make_shared<KNXUDPtoWSSHandler>(host_, binding);
  // Binds to loopback only; the component name carries the prefixed device name and the binding
  // ID.
  auto component = UDPServerComponent::NewUDPServerComponent(
      port, udp_server::IPAddress::V4(127, 0, 0, 1), "", handler,
      fmt::format("UDP-Server-{}-Binding-{}", facts.PrefixedName, binding->ID));
  if (!component) {
    Log().Error().Err(component.error()).Msg("Failed to create UDP server component");
    return common::Fail(common::Wrap(component.error(), "failed to create UDP server component"));
  }
  const auto server = *component;
  server->SetTargetEndpoint(std::make_shared<const udp_server::UDPEndpoint>(facts.Remote));
  server->SetFriendlyName(facts.PrefixedName);
  handler->SetUDPServer(server);

  // Registered with the restart-on-fail policy before it is started; a failed start unregisters it
  // again, so the manager keeps no component that never ran.
  manager_.RegisterComponent({server, lifecyclemanager::kRestartOnFail, 5, 5s});
  if (auto started = manager_.StartComponent(server->ID()); !started) {
    Log().Error().Err(started.error()).Msg("Failed to start UDP server component");
    if (auto removed = manager_.UnregisterComponent(server->ID()); !removed) {
      Log()
          .Error()
          .Err(removed.error())
          .Msg("Failed to unregister UDP server component after start failure");
    }
    return common::Fail(common::Wrap(started.error(), "failed to start UDP server component"));
  }
  return server;
}

common::Status LocalServers::createDiscoveryServer(const BindingPtr& binding,
                                                   const std::string& key,
                                                   const DiscoveryFacts& facts) {
  // A port of 0 means the key has no consistent port, and a random port is used straight away.
  const std::uint16_t consistent = getConsistentPortForCacheKey(key);
  std::shared_ptr<UDPServerComponent> server;
  if (consistent != 0) {
    Log().Info().Msgf("Using consistent port {} for KNX device {}", consistent, facts.PrefixedName);
    auto started = startDiscoveryServer(binding, consistent, facts);
    if (!started) return common::Fail(started.error());
    server = *started;
    // A successful StartComponent does not mean the socket is bound, since binding happens on the
    // server's own thread; WaitUntilRunning tells the two cases apart.
    if (!WaitUntilRunning(manager_, *server)) {
      // Another process bound the port between the probe and the server's own bind.
      if (auto removed = manager_.UnregisterComponent(server->ID()); !removed) {
        Log().Debug().Err(removed.error()).Msgf("Unregistering UDP server {}", server->ID());
      }
      // Resetting the server sends control into the random-port path below.
      server.reset();
    }
  }
  if (!server) {
    auto random = getRandomAvailablePort();
    if (!random) {
      Log().Error().Err(random.error()).Msg("Failed to get random port");
      return common::Fail(common::Wrap(random.error(), "failed to get random port"));
    }
    Log().Info().Msgf("Using random port {} for KNX device {} (consistent port was taken)", *random,
                      facts.PrefixedName);
    pause_(fmt::format("discovery.random-port:{}", *random));
    auto started = startDiscoveryServer(binding, *random, facts);
    if (!started) return common::Fail(started.error());
    server = *started;
    if (!WaitUntilRunning(manager_, *server)) {
      // Another process took the port between the pick and the bind: offering the tool a port
      // where nothing listens would fail its connect, so this report makes no entry.
      if (auto removed = manager_.UnregisterComponent(server->ID()); !removed) {
        Log().Debug().Err(removed.error()).Msgf("Unregistering UDP server {}", server->ID());
      }
      Log().Error().Msgf("UDP server for KNX device {} did not start on port {}",
                         facts.PrefixedName, *random);
      return common::Fail(common::Wrapf(ErrGenericError,
                                        "UDP server for {} did not start on port {}",
                                        facts.PrefixedName, *random));
    }
  }
  // The address the server actually bound, written into the response so that the tool connects
  // here.
  const udp_server::UDPEndpoint local = server->Server()->Address();

  common::Bytes rewritten = facts.Response;
  // Each rewrite failure is only logged and the previous bytes are kept, so the entry is still
  // published with the original name or endpoint.
  if (auto named = discovery::ModifyFriendlyName(rewritten, facts.PrefixedName); !named) {
    Log().Warn().Err(named.error()).Msg("Failed to modify friendly name in KNX discovery response");
  } else {
    rewritten = std::move(*named);
    Log().Debug().Msgf("Successfully modified friendly name in KNX discovery response to '{}'",
                       facts.PrefixedName);
  }
  if (auto moved = discovery::ModifyIPAndPort(rewritten, local.Address, local.Port); !moved) {
    Log().Warn().Err(moved.error()).Msg("Failed to modify IP and port in KNX discovery response");
  } else {
    rewritten = std::move(*moved);
    Log().Debug().Msgf("Successfully modified IP and port in KNX discovery response to {}", local);
  }

  pause_("discovery.publishing");
  // Ordered with the disconnect's mark: either the entry is in the cache before the disconnect
  // looks, or the server is stopped here.
  const auto host = host_.lock();
  // Without a host, published is false and the server is removed as if the binding were closing.
  const bool published = host && host->PublishUnlessClosing(*binding, [&] {
    KNXDiscoveryInfo entry;
    entry.DeviceName = facts.PrefixedName;
    entry.Address = fmt::format("{}:{}", local.Address, local.Port);
    entry.Timestamp = common::FormatRFC3339(common::Clock::now());
    entry.DataSize = static_cast<int>(rewritten.size());
    entry.Data = std::move(rewritten);
    entry.IntervalSeconds = facts.IntervalSeconds;
    entry.UDPServer = server;
    std::unique_lock lock(binding->DiscoveryCacheMutex);
    // Assignment overwrites any entry under the key, including a replaced one whose server was
    // dead.
    binding->DiscoveryCache[key] = std::move(entry);
  });
  if (!published) {
    Log().Debug().Msgf(
        "Binding {} was disconnected while the UDP server for {} started, stopping it", binding->ID,
        facts.PrefixedName);
    // The entry was never added, so only the manager's registration of the new server remains to
    // be removed.
    if (auto removed = manager_.UnregisterComponent(server->ID()); !removed) {
      Log().Debug().Err(removed.error()).Msgf("Unregistering UDP server {}", server->ID());
    }
    return {};
  }
  Log().Debug().Msgf(
      "Created and started new UDP server on port {} representing KNX device {} at {}:{}",
      local.Port, facts.PrefixedName, facts.Remote.Address, facts.Remote.Port);
  return {};
}

}  // namespace controller
