/*
 * Sweeps one binding's discovery cache. Each entry whose timestamp cannot be parsed, or that
 * IsStaleDiscoveryEntry judges stale, is extracted under the cache's exclusive lock. The UDP
 * servers of the extracted entries are then stopped and unregistered through the lifecycle
 * manager. It returns how many entries were checked and how many were removed.
 */
#include <mutex>
#include <shared_mutex>

#include "common/time_text.h"
#include "controller/base/binding.h"
#include "controller/base/log.h"
#include "controller/bridging/discovery_staleness.h"
#include "controller/bridging/local_servers.h"
#include "controller/bridging/udp_server_component.h"

namespace controller {

// Stale entries leave the cache under its lock; their servers are stopped after it is released,
// since a stop waits for the server's loop on the I/O thread, whose frames need the binding's
// locks.
LocalServers::CleanupCounts LocalServers::RemoveStale(UDPtoWSSBinding& binding) {
  std::unique_lock lock(binding.DiscoveryCacheMutex);
  const common::Time now = common::Clock::now();
  std::vector<std::string> stale;
  int valid = 0;
  for (const auto& [key, entry] : binding.DiscoveryCache) {
    const auto reported = ParseRFC3339(entry.Timestamp);
    if (!reported) {
      Log().Error().Msgf("Failed to parse timestamp for KNX device in cache: {}, error: {}", key,
                         reported.error());
      // An unparsable timestamp cannot be aged, so the entry is treated as stale and removed.
      stale.push_back(key);
      continue;
    }
    const int interval = EffectiveDiscoveryInterval(entry.IntervalSeconds);
    const common::Duration timeout = DiscoveryEntryTimeout(entry.IntervalSeconds);
    const common::Duration age = now - *reported;
    std::optional<common::Time> activity;
    std::string detail = "No UDP server";
    if (entry.UDPServer) {
      // Activity is the later of the server's last read and last write as LaterOf combines them;
      // an entry without a server passes no activity to the staleness check.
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
    // Only every fifth valid entry is logged: with 12 valid entries, those at counts 0, 5 and 10
    // get a line.
    if (valid % 5 == 0) {
      Log().Debug().Msgf(
          "Valid KNX device in cache for binding {}: {} (Discovery: {}, Age: {}, Timeout: {}, "
          "Interval: {}s, {})",
          binding.ID, key, entry.Timestamp, common::FormatDuration(age),
          common::FormatDuration(timeout), interval, detail);
    }
    ++valid;
  }

  // Checked is the cache size before anything is removed, that is, the valid entries plus the
  // stale ones.
  const CleanupCounts counts{static_cast<int>(binding.DiscoveryCache.size()),
                             static_cast<int>(stale.size())};
  std::vector<KNXDiscoveryInfo> staleEntries;
  staleEntries.reserve(stale.size());
  for (const std::string& key : stale) {
    // extract moves each entry out of its map node, so the server pointer outlives its place in
    // the map; the keys in stale came from iterating the map, so each one finds a node.
    staleEntries.push_back(std::move(binding.DiscoveryCache.extract(key).mapped()));
  }
  lock.unlock();
  // The pause hook runs only when something was removed, between releasing the lock and stopping
  // servers.
  if (!staleEntries.empty()) pause_("cleanup.stopping");

  // stale and staleEntries share indices because both were filled in the same order.
  for (std::size_t i = 0; i < stale.size(); ++i) {
    const std::string& key = stale[i];
    const KNXDiscoveryInfo& entry = staleEntries[i];
    std::string serverID = "N/A";
    if (const auto& server = entry.UDPServer) {
      serverID = server->ID();
      // Through the manager, so that it knows the server is stopped; a direct stop left it
      // "running" there, and the unregister below then failed on a second stop.
      if (auto stopped = manager_.StopComponent(serverID); !stopped) {
        Log()
            .Warn()
            .Err(stopped.error())
            .Msgf("Failed to stop UDP server {} for stale device {}", serverID, key);
      } else {
        Log().Debug().Msgf("Stopped UDP server {} for stale device {}", serverID, key);
      }
      // Unregistering is attempted even when the stop failed; each failure is only logged and the
      // loop goes on to the next entry.
      if (auto removed = manager_.UnregisterComponent(serverID); !removed) {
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
                    binding.ID, counts.Checked, valid, counts.Removed);
  return counts;
}

}  // namespace controller
