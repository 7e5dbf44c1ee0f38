/*
 * Feeds discovery reports from the relay into a binding's local servers and prunes them on a
 * timer. HandleKNXDiscovery drops reports for bindings ended by the peer or by a terminal
 * disconnect, or that are closing; otherwise it handles the report as counted binding work, which
 * beginClosing waits for. PublishUnlessClosing lets that work publish only while the binding is
 * not closing. Every 5 s the cleanup removes stale cache entries and idle UDP handlers of each
 * binding that is not closing.
 */
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "common/time_text.h"
#include "controller/base/log.h"
#include "controller/bindings/remote_controller.h"
#include "controller/bridging/local_servers.h"
#include "controller/bridging/udp_handler_table.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

constexpr auto kDiscoveryCleanupInterval = 5s;

}  // namespace

common::Status RemoteController::HandleKNXDiscovery(const BindingPtr& binding,
                                                    const common::Bytes& content) {
  Log().Debug().Msgf("HandleS2CKNXDiscovery started for bindingID: {}, messageData length: {}",
                     binding->ID, content.size());
  pauseAt("discovery.received");
  std::string reason;
  std::string clientID;
  {
    // Both values are read under one shared lock, and terminalDisconnectFromRelay changes them
    // under the exclusive one, so they come from the same moment.
    std::shared_lock lock(mu_);
    reason = binding->DisconnectReason;
    clientID = binding->WSSClientID;
  }
  if (reason == kDisconnectReasonPeer) {
    Log().Info().Msgf("Ignoring KNX discovery for peer-disconnected binding {}", binding->ID);
    return {};
  }
  // An empty client ID with no reason set is let through; only one with a reason counts as ended.
  if (clientID.empty() && !reason.empty()) {
    Log().Info().Msgf("Ignoring KNX discovery for terminally disconnected binding {} (reason: {})",
                      binding->ID, reason);
    return {};
  }
  // Counted from here, so that a disconnect waits until a server made for this report is either
  // in the cache or stopped again.
  if (!beginBindingWork(*binding)) {
    Log().Info().Msgf("Ignoring KNX discovery for binding {} that is disconnecting", binding->ID);
    return {};
  }
  const BindingWork work(*binding);
  return localServers_->AddFromReport(binding, content);
}

bool RemoteController::PublishUnlessClosing(const UDPtoWSSBinding& binding,
                                            const std::function<void()>& publish) const {
  // The shared lock excludes beginClosing, which sets Closing under the exclusive lock, so publish
  // either completes before a disconnect marks the binding or is skipped after.
  std::shared_lock lock(mu_);
  if (binding.Closing) return false;
  publish();
  return true;
}

void RemoteController::startDiscoveryCacheCleanup() {
  Log().Info().Msgf("Starting discovery cache cleanup routine with interval: {}",
                    common::FormatDuration(kDiscoveryCleanupInterval));
  runPeriodically(kDiscoveryCleanupInterval,
                  [](RemoteController& self) { self.cleanupStaleDiscoveryCache(); });
}

void RemoteController::cleanupStaleDiscoveryCache() {
  const std::vector<BindingPtr> bindings = SnapshotBindings();
  Log().Debug().Msg("Running discovery cache cleanup");
  LocalServers::CleanupCounts total;
  for (const BindingPtr& binding : bindings) {
    // A closing binding's disconnect stops its servers itself.
    if (!beginBindingWork(*binding)) continue;
    const BindingWork work(*binding);
    const auto counts = localServers_->RemoveStale(*binding);
    total.Checked += counts.Checked;
    total.Removed += counts.Removed;
    // Idle handlers are dropped inside the same counted work as the stale-entry removal.
    if (const std::size_t idle = DropIdleUDPHandlers(*binding); idle > 0) {
      Log().Debug().Msgf("Dropped {} idle UDP handlers of binding {}", idle, binding->ID);
    }
  }
  Log().Info().Msgf(
      "INFO: Completed discovery cache cleanup: checked {} total entries, removed {} stale entries",
      total.Checked, total.Removed);
}

}  // namespace controller
