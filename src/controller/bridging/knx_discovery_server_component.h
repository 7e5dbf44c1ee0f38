#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "controller/bridging/bridging_host.h"
#include "lifecyclemanager/component.h"

namespace controller {

inline constexpr std::uint16_t kKNXnetIPPort = 3671;
inline constexpr const char* kKNXMulticastGroup = "224.0.23.12";

// The local discovery responder: listens for KNXnet/IP SEARCH_REQUESTs on the system setup
// multicast group and answers each requester with the cached search responses of every
// binding, each from a socket of its own. Answers one requester (endpoint and arrival
// interface) at most once a second. Once stopped it cannot be started again.
class KNXDiscoveryServerComponent final : public lifecyclemanager::Component {
 public:
  // port is 3671 in the product; tests pass another.
  static std::shared_ptr<KNXDiscoveryServerComponent> NewKNXDiscoveryServerComponent(
      std::weak_ptr<BridgingHost> host, std::uint16_t port = kKNXnetIPPort);
  ~KNXDiscoveryServerComponent() override;
  KNXDiscoveryServerComponent(const KNXDiscoveryServerComponent&) = delete;
  KNXDiscoveryServerComponent& operator=(const KNXDiscoveryServerComponent&) = delete;

  std::string ID() const override;
  std::string Name() const override;
  bool IsRunning() const override;
  common::Status Start() override;
  // Ends the listen loop and waits for it; always succeeds.
  common::Status Stop() override;

  struct Impl;

 private:
  explicit KNXDiscoveryServerComponent(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace controller
