#pragma once

// The bridging part: KNX between the local tools and the homes. It owns the local UDP servers
// that stand for the homes' interfaces (local_servers.h, made from discovery reports, removed
// when stale), the tools' handler tables, the routing header, forwarding in both directions and
// the discovery responder on 3671. It may call base/, relay/ (to hand a frame to a binding's
// relay client) and the udp_server, knx_discovery and lifecyclemanager packages; it reaches the
// binding table only through BridgingHost (bridging_host.h), which the controller implements.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "controller/base/binding.h"
#include "controller/bridging/bridging_host.h"
#include "lifecyclemanager/lifecycle_manager.h"

namespace controller {

struct DiscoveryFacts;

// How many local servers the homes' reports may open: a relay or home that reports without
// end must not exhaust the machine's ports and threads. Tests lower them.
struct LocalServerLimits {
  std::size_t PerBinding = 64;
  std::size_t InAll = 1024;
};

// The bridging part: the local UDP servers that stand for the homes' KNX IP interfaces. It
// makes one from each new interface a home reports (bounded in number), files it in the
// binding's discovery cache and removes it once stale. It owns the marks of the servers being
// set up; the bindings, their caches and the components' manager belong to its owner, which it
// reaches through BridgingHost. Callers hold one unit of the binding's work around each call.
class LocalServers {
 public:
  // pause is the owner's test seam, called at named points of the paths.
  LocalServers(lifecyclemanager::LifecycleManager& manager, std::weak_ptr<BridgingHost> host,
               std::function<void(std::string_view point)> pause)
      : manager_(manager), host_(std::move(host)), pause_(std::move(pause)) {}

  // Set before the first report.
  void SetLimits(LocalServerLimits limits) { limits_ = limits; }

  // One discovery item of the home: a new interface gets a local server, a known one a fresh
  // timestamp, one of our own rewritten responses seen again is only refreshed.
  common::Status AddFromReport(const BindingPtr& binding, const common::Bytes& content);

  struct CleanupCounts {
    int Checked = 0;
    int Removed = 0;
  };
  // Stops the servers of the binding's stale entries and drops the entries.
  CleanupCounts RemoveStale(UDPtoWSSBinding& binding);

 private:
  // Local servers of bindings other than this one, in their caches.
  std::size_t localServersElsewhere(const UDPtoWSSBinding& binding) const;
  common::Status createDiscoveryServer(const BindingPtr& binding, const std::string& key,
                                       const DiscoveryFacts& facts);
  common::Result<std::shared_ptr<UDPServerComponent>> startDiscoveryServer(
      const BindingPtr& binding, std::uint16_t port, const DiscoveryFacts& facts);

  lifecyclemanager::LifecycleManager& manager_;
  std::weak_ptr<BridgingHost> host_;
  std::function<void(std::string_view)> pause_;
  LocalServerLimits limits_;
  // "<binding ID>|<cache key>" of interfaces whose local server is being set up, so that
  // overlapping reports of one new interface create one server. Taken inside a cache lock.
  std::mutex creatingMu_;
  std::set<std::string> creating_;
};

}  // namespace controller
