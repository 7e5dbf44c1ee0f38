#pragma once

// The bindings part, the controller's top layer: the binding table and each binding's life
// (connect, disconnect, clean-up, reports). It owns the table and the lifecycle manager, and may
// call every part below it: bridging/, relay/, local_api/, version/ and base/.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/periodic_task.h"
#include "controller/base/binding.h"
#include "controller/base/token_claims.h"
#include "controller/bindings/pending_connections.h"
#include "controller/bridging/bridging_host.h"
#include "controller/bridging/local_servers.h"
#include "controller/local_api/pin_connector.h"
#include "controller/relay/relay_frame_sink.h"
#include "lifecyclemanager/lifecycle_manager.h"
#include "udp_server/endpoint.h"
#include "wss_client/latency.h"

namespace controller {

class APIComponent;
class KNXDiscoveryServerComponent;
class VersionHandler;

// Defaults for the settings the entry point may override; names under the reserved .invalid
// domain never resolve, so nothing leaves the machine until real endpoints are configured.
inline const std::string kDefaultSwitchboardURL = "wss://switchboard.tovra.invalid";
inline const std::vector<std::string> kDefaultTokenServerEndpoints = {
    "https://tokens.tovra.invalid/api/remote-access/pinwarden/connection-details",
    "https://tokens-test.tovra.invalid/api/remote-access/pinwarden/connection-details"};
inline constexpr int kDefaultAPIPort = 8589;
inline constexpr std::chrono::seconds kResponderRetry{2};

// The centre of the program: the table of bindings (one per connected home) and every
// long-running component. It orchestrates the parts below it (bridging, relay, local API,
// version checks), each of which reaches it only through the interface the part declares
// (BridgingHost, RelayFrameSink, PinConnector). Any thread may call it except where noted.
// Lock order: mu_, then one binding's lock; none is held while anything waits, starts, stops or
// sends (docs/concurrency.md).
class RemoteController : public PinConnector,
                         public RelayFrameSink,
                         public BridgingHost,
                         public std::enable_shared_from_this<RemoteController> {
 public:
  static std::shared_ptr<RemoteController> New(std::string switchboardURL, std::string appVersion,
                                               std::vector<std::string> tokenServerEndpoints,
                                               int apiPort, bool disablePings);

  common::Status Start();
  common::Status ConnectToRelay(const std::string& token, bool insecure);
  common::Result<std::shared_ptr<WSSClientComponent>> getWSSClientForBinding(
      const std::string& bindingID);
  common::Result<std::shared_ptr<WSSClientComponent>> getWSSClientForBindingOriginal(
      const std::string& bindingID);

  // Tests only, set before the controller is used: called at named points of the creation and
  // stop paths ("connect.inserted", "discovery.received", "discovery.publishing",
  // "cleanup.stopping", "disconnect.closing"), so that a test can hold a path there while another
  // runs.
  void SetPauseSeam(std::function<void(std::string_view point)> seam) {
    pauseSeam_ = std::move(seam);
  }
  // Set before the controller is used: asked at each PIN exchange and connect whether debug mode
  // is on, which alone admits ws:// and http:// addresses off this machine. Unset: off.
  void SetDebugMode(std::function<bool()> enabled) { debugMode_ = std::move(enabled); }
  // Set before the first report.
  void SetLocalServerLimits(LocalServerLimits limits) { localServers_->SetLimits(limits); }

  // PIN exchange and the single-instance API.
  common::Result<std::string> GetToken(const std::string& pin) override;
  // A forwarded PIN's token waits in Pending() for the user's answer.
  common::Status HoldForConfirmation(const std::string& token) override;
  PendingConnections& Pending() { return pending_; }
  common::Result<bool> InitInstance(const std::string& pin);
  int GetAPIPort() const { return apiPort_; }
  bool IsAPIRunning() const;

  // Disconnect and clean-up. These wait for the binding's work, so never call them from the I/O
  // thread.
  common::Status DisconnectFromRelay(const std::string& bindingID);
  common::Status terminalDisconnectFromRelay(const std::string& bindingID) override;
  common::Status sendDisconnectNotificationForBinding(const std::string& bindingID,
                                                      const std::string& reason);
  int CleanupDisconnectedBindings();
  common::Status CleanupSpecificBinding(const std::string& bindingID);
  common::Status Stop();

  // Reports.
  nlohmann::json ListActiveBindings() const;
  common::Result<nlohmann::json> GetBindingDetails(const std::string& bindingID);
  common::Result<nlohmann::json> GetRunningUDPServersForBinding(const std::string& bindingID) const;
  common::Result<BindingPtr> GetBindingByID(const std::string& bindingID) const override;
  common::Result<std::vector<wss_client::LatencyInfo>> GetBindingLatencyInfo(
      const std::string& bindingID);
  common::Result<std::map<std::string, KNXDiscoveryInfo>> GetKNXDiscoveryCache(
      const std::string& bindingID) const;
  void PrintKNXDiscoveryCache(const std::string& bindingID) const;
  common::Status SendMetadata(const std::string& bindingID, const nlohmann::json& metadata);
  void logCachesAndServers() const;

  // KNX bridging.
  common::Status HandleKNXDiscovery(const BindingPtr& binding,
                                    const common::Bytes& content) override;
  common::Status ForwardS2CKNX(const BindingPtr& binding, const common::Bytes& content) override;
  common::Status ForwardUDPtoWSS(const std::string& bindingID, const common::Bytes& data,
                                 const udp_server::UDPEndpoint& source);
  std::shared_ptr<WSSClientComponent> BindingRelayClient(
      const UDPtoWSSBinding& binding) const override;
  bool PublishUnlessClosing(const UDPtoWSSBinding& binding,
                            const std::function<void()>& publish) const override;
  void startDiscoveryCacheCleanup();
  void cleanupStaleDiscoveryCache();
  // The UDP port the discovery responder listens on; set before Start (3671 by default).
  void SetKNXDiscoveryPort(std::uint16_t port) { knxDiscoveryPort_ = port; }
  std::shared_ptr<KNXDiscoveryServerComponent> KNXDiscoveryServer() const;
  // Whether the responder answers searches; when it cannot (another program holds the port),
  // why. Its start is tried again every kResponderRetry until it succeeds.
  struct ResponderState {
    bool Running = false;
    std::uint16_t Port = 0;
    std::string Error;
  };
  ResponderState DiscoveryResponderState() const;

  common::Result<TokenClaims> extractClaims(const std::string& token) const;
  lifecyclemanager::LifecycleManager& LifecycleManager() { return *lifecycleManager_; }
  const std::string& AppVersion() const { return appVersion_; }
  const std::string& SwitchboardURL() const { return switchboardURL_; }
  std::shared_ptr<VersionHandler> GetVersionHandler() const { return versionHandler_; }
  std::vector<BindingPtr> SnapshotBindings() const override;

 private:
  RemoteController() = default;

  void startPeriodicCacheAndServersLogging();
  // Runs work every interval on the task pool for as long as the controller lives.
  void runPeriodically(std::chrono::nanoseconds interval, void (*work)(RemoteController&));
  void pauseAt(std::string_view point) const {
    if (pauseSeam_) pauseSeam_(point);
  }
  bool debugModeOn() const;
  // Counts one unit of work for the binding unless it is closing; false when it is.
  bool beginBindingWork(UDPtoWSSBinding& binding) const;
  // Marks the binding closing and waits for its work; null when it is not in the table.
  BindingPtr beginClosing(const std::string& bindingID);
  void startKNXDiscoveryServer();
  // Starts the responder unless it runs or the controller stopped; remembers the outcome.
  void startResponderOnce();
  void stopBindingClient(const std::string& clientID,
                         const std::shared_ptr<WSSClientComponent>& component, bool terminal);
  common::Result<std::shared_ptr<WSSClientComponent>> newBindingClient(const std::string& url,
                                                                       const std::string& token,
                                                                       const std::string& bindingID,
                                                                       bool insecure);
  // The binding of the same device as claims, if any; called with mu_ held.
  BindingPtr sameDeviceBinding(const TokenClaims& claims) const;
  // The one-connection-per-device rule: a binding of the device with an older token is
  // disconnected and removed, one with a newer or the same token refuses the new one.
  common::Status admitDevice(const TokenClaims& claims);

  std::unique_ptr<lifecyclemanager::LifecycleManager> lifecycleManager_;
  std::map<std::string, BindingPtr> bindings_;
  // Set once by Stop: no binding is added after it.
  bool stopping_ = false;  // guarded by mu_
  mutable std::shared_mutex mu_;
  std::string switchboardURL_;
  std::string appVersion_;
  std::vector<std::string> tokenServerEndpoints_;
  std::shared_ptr<APIComponent> apiComponent_;
  std::shared_ptr<VersionHandler> versionHandler_;
  int apiPort_ = kDefaultAPIPort;
  bool disablePings_ = false;
  std::vector<std::unique_ptr<common::PeriodicTask>> periodic_;
  std::shared_ptr<KNXDiscoveryServerComponent> knxDiscoveryServer_;  // guarded by mu_
  std::uint16_t knxDiscoveryPort_ = 3671;
  std::string responderError_;  // guarded by mu_; empty once the responder runs
  std::atomic<bool> stopped_{false};
  std::function<void(std::string_view)> pauseSeam_;
  std::function<bool()> debugMode_;
  std::unique_ptr<LocalServers> localServers_;
  PendingConnections pending_;
};

using ControllerPtr = std::shared_ptr<RemoteController>;

}  // namespace controller
