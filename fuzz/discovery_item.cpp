// Type-5 discovery items as the home sends them, into a real controller: JSON, base64, the search
// response, and the local UDP server that stands for the interface. Every server made is
// stopped and removed again before the next input, so sockets do not pile up.

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "controller/base/binding.h"
#include "controller/bindings/remote_controller.h"
#include "controller/bridging/discovery_facts.h"
#include "controller/bridging/udp_server_component.h"
#include "fuzz_support.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "udp_server/errors.h"

namespace {

namespace discovery = knx_discovery::discovery;

// Descriptors open in this process.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

struct World {
  // Not started: no responder on 3671, no periodic tasks; the relay is never dialled.
  controller::ControllerPtr remote =
      controller::RemoteController::New("ws://127.0.0.1:1", "1.2", {}, 0, true);
  controller::BindingPtr binding = [] {
    auto made = std::make_shared<controller::UDPtoWSSBinding>();
    made->ID = "fuzz-binding";
    return made;
  }();
  int descriptors = OpenDescriptors();
  std::size_t runs = 0;
};

World& TheWorld() {
  static World world;
  return world;
}

// Every entry made offers the tool the local server in place of the remote interface.
void CheckEntry(const controller::KNXDiscoveryInfo& entry) {
  fuzz::Require(entry.UDPServer != nullptr);
  fuzz::Require(entry.DeviceName.starts_with(controller::kHomePrefix));
  fuzz::Require(entry.DataSize == static_cast<int>(entry.Data.size()));
  const auto offered = discovery::ParseDiscoveryResponse(entry.Data);
  fuzz::Require(offered.has_value());
  fuzz::Require(offered->HPAI.IPAddress == udp_server::IPAddress::V4(127, 0, 0, 1));
  fuzz::Require(offered->HPAI.Port == entry.UDPServer->Port());
}

void RemoveEntries(World& world) {
  std::map<std::string, controller::KNXDiscoveryInfo> cache;
  {
    std::unique_lock lock(world.binding->DiscoveryCacheMutex);
    cache.swap(world.binding->DiscoveryCache);
  }
  auto& manager = world.remote->LifecycleManager();
  for (const auto& [key, entry] : cache) {
    CheckEntry(entry);
    // A server that ended on its own before this stop fails it with "not running"; the next
    // report replaces such an entry. Any other failure is a fault.
    const auto stopped = manager.StopComponent(entry.UDPServer->ID());
    if (!stopped && !common::Is(stopped.error(), udp_server::ErrNotRunning)) {
      fuzz::RequireOk(stopped);
    }
    fuzz::RequireOk(manager.UnregisterComponent(entry.UDPServer->ID()));
  }
  fuzz::Require(manager.ListComponents().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  const common::Bytes content(data, data + size);
  (void)world.remote->HandleKNXDiscovery(world.binding, content);
  RemoveEntries(world);
  // Stopped servers give their sockets back; a steady climb is a leak.
  if (++world.runs % 1000 == 0) fuzz::Require(OpenDescriptors() < world.descriptors + 64);
  return 0;
}
