#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "common/time_text.h"
#include "didarazurodevavovidarivozi/binding.h"
#include "didarazurodevavovidarivozi/discovery_staleness.h"
#include "didarazurodevavovidarivozi/log.h"
#include "didarazurodevavovidarivozi/remote_controller.h"
#include "didarazurodevavovidarivozi/udp_handler_table.h"
#include "didarazurodevavovidarivozi/udp_server_component.h"

namespace didarazurodevavovidarivozi {
namespace {

using namespace std::chrono_literals;

constexpr auto kDiscoveryCleanupInterval = 5s;

struct PassCounts {
  int checked = 0;
  int removed = 0;
};

// One binding's pass. Stale entries leave the cache under its lock; their servers are stopped
// after it is released, since a stop waits for the server's loop on the I/O thread, whose frames
// need the binding's locks.
PassCounts CleanupBinding(UDPtoWSSBinding& binding, lifecyclemanager::LifecycleManager& manager,
                          const std::function<void()>& beforeStops) {
  std::unique_lock lock(binding.DiscoveryCacheMutex);
  const common::Time now = common::Clock::now();
  std::vector<std::string> stale;
  int valid = 0;
  for (const auto& [key, entry] : binding.DiscoveryCache) {
    const auto reported = ParseRFC3339(entry.Timestamp);
    if (!reported) {
      Log().Error().Msgf("Failed to parse timestamp for KNX device in cache: {}, error: {}", key,
                         reported.error());
      stale.push_back(key);
      continue;
    }
    const int interval = EffectiveDiscoveryInterval(entry.IntervalSeconds);
    const common::Duration timeout = DiscoveryEntryTimeout(entry.IntervalSeconds);
    const common::Duration age = now - *reported;
    std::optional<common::Time> activity;
    std::string detail = "No UDP server";
    if (entry.UDPServer) {
      activity = LaterOf(entry.UDPServer->GetLastReadAt(), entry.UDPServer->GetLastWriteAt());
      detail = activity ? "UDP last activity: " + common::FormatRFC3339(*activity)
                        : "UDP server exists but no activity recorded";
    }
    if (IsStaleDiscoveryEntry(*reported, activity, entry.IntervalSeconds, now)) {
      Log().Debug().Msgf(
          "Found stale KNX device in cache for binding {}: {} (Discovery: {}, Age: {}, Timeout: "
          "{}, Interval: {}s, {})",
          binding.ID, key, entry.Timestamp, common::FormatDuration(age),
          common::FormatDuration(timeout), interval, detail);
      stale.push_back(key);
      continue;
    }
    if (valid % 5 == 0) {
      Log().Debug().Msgf(
          "Valid KNX device in cache for binding {}: {} (Discovery: {}, Age: {}, Timeout: {}, "
          "Interval: {}s, {})",
          binding.ID, key, entry.Timestamp, common::FormatDuration(age),
          common::FormatDuration(timeout), interval, detail);
    }
    ++valid;
  }

  const PassCounts counts{static_cast<int>(binding.DiscoveryCache.size()),
                          static_cast<int>(stale.size())};
  std::vector<KNXDiscoveryInfo> staleEntries;
  staleEntries.reserve(stale.size());
  for (const std::string& key : stale) {
    staleEntries.push_back(std::move(binding.DiscoveryCache.extract(key).mapped()));
  }
  lock.unlock();
  if (!staleEntries.empty()) beforeStops();

  for (std::size_t i = 0; i < stale.size(); ++i) {
    const std::string& key = stale[i];
    const KNXDiscoveryInfo& entry = staleEntries[i];
    std::string serverID = "N/A";
    if (const auto& server = entry.UDPServer) {
      serverID = server->ID();
      // Through the manager, so that it knows the server is stopped; a direct stop left it
      // "running" there, and the unregister below then failed on a second stop.
      if (auto stopped = manager.StopComponent(serverID); !stopped) {
        Log()
            .Warn()
            .Err(stopped.error())
            .Msgf("Failed to stop UDP server {} for stale device {}", serverID, key);
      } else {
        Log().Debug().Msgf("Stopped UDP server {} for stale device {}", serverID, key);
      }
      if (auto removed = manager.UnregisterComponent(serverID); !removed) {
        Log()
            .Warn()
            .Err(removed.error())
            .Msgf("Failed to unregister UDP server {} from lifecycle manager", serverID);
      } else {
        Log().Debug().Msgf("Unregistered UDP server {} from lifecycle manager", serverID);
      }
    }
    Log().Debug().Msgf(
        "Removed stale KNX device from cache for binding {}: {} (Server ID: {}, Device Name: {})",
        binding.ID, key, serverID, entry.DeviceName);
  }
  Log().Info().Msgf("Discovery cache for binding {} has {} entries ({} valid, {} removed)",
                    binding.ID, counts.checked, valid, counts.removed);
  return counts;
}

}  // namespace

void RemoteController::startDiscoveryCacheCleanup() {
  Log().Info().Msgf("Starting discovery cache cleanup routine with interval: {}",
                    common::FormatDuration(kDiscoveryCleanupInterval));
  std::weak_ptr<RemoteController> weak = weak_from_this();
  periodic_.push_back(std::make_unique<common::PeriodicTask>(kDiscoveryCleanupInterval, [weak] {
    if (auto self = weak.lock()) self->cleanupStaleDiscoveryCache();
  }));
}

void RemoteController::cleanupStaleDiscoveryCache() {
  const std::vector<BindingPtr> bindings = SnapshotBindings();
  Log().Debug().Msg("Running discovery cache cleanup");
  PassCounts total;
  for (const BindingPtr& binding : bindings) {
    // A closing binding's disconnect stops its servers itself.
    if (!beginBindingWork(*binding)) continue;
    const BindingWork work(*binding);
    const PassCounts counts =
        CleanupBinding(*binding, *lifecycleManager_, [this] { pauseAt("cleanup.stopping"); });
    total.checked += counts.checked;
    total.removed += counts.removed;
    if (const std::size_t idle = DropIdleUDPHandlers(*binding); idle > 0) {
      Log().Debug().Msgf("Dropped {} idle UDP handlers of binding {}", idle, binding->ID);
    }
  }
  Log().Info().Msgf(
      "INFO: Completed discovery cache cleanup: checked {} total entries, removed {} stale entries",
      total.checked, total.removed);
}

}  // namespace didarazurodevavovidarivozi
