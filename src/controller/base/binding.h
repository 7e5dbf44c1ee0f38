#pragma once

// The controller's base, below every other part: the data of a binding (one connected home),
// its token's claims, the package's errors and its named logger. It calls nothing above it;
// the component types it names are only declared here.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/text.h"
#include "common/time_text.h"
#include "common/wait_group.h"
#include "controller/base/token_claims.h"
#include "knx_monitor/tunnel_monitor.h"

namespace controller {

class UDPServerComponent;
class WSSClientComponent;
class KNXUDPtoWSSHandler;

// One remote KNX IP interface seen on a binding: the rewritten search response and the local
// server that stands for it.
struct KNXDiscoveryInfo {
  std::string DeviceName;
  std::string Address;
  std::string Timestamp;
  int DataSize = 0;
  common::Bytes Data;
  int IntervalSeconds = 0;
  std::shared_ptr<UDPServerComponent> UDPServer;

  std::string GetCacheKey() const { return Address + "-" + DeviceName; }
};

// A tool endpoint's way back to it: the handler of the local server the tool talks to, and when
// a frame last used it (steady clock). The endpoints that one frame named (a tunnel's control
// and data endpoints) share that clock, so that a heartbeat on one keeps the other too.
struct UDPHandlerRoute {
  std::shared_ptr<KNXUDPtoWSSHandler> Handler;
  // Touched under the table's read lock by the frames of both directions.
  std::shared_ptr<std::atomic<std::int64_t>> LastUsed;
};

// One connection to a remote home. The controller's lock guards WSSClientID, WSSClient,
// DisconnectReason and Closing; the two mutexes guard the cache and the handler table, and are
// taken after the controller's lock, never the other way round. No lock is held across a wait.
struct UDPtoWSSBinding {
  std::string ID;
  std::string Token;
  TokenClaims Claims;
  std::string WSSClientID;
  std::shared_ptr<WSSClientComponent> WSSClient;
  // The relay's certificate is not checked (a developer's choice in debug mode); the card warns.
  bool InsecureSkipVerify = false;
  // The relay or a token server is reached over ws:// or http:// off this machine (debug mode
  // only); the card warns as for the certificate.
  bool Unencrypted = false;
  std::map<std::string, KNXDiscoveryInfo> DiscoveryCache;
  mutable std::shared_mutex DiscoveryCacheMutex;
  std::map<std::string, UDPHandlerRoute> UDPHandlers;
  mutable std::shared_mutex UDPHandlersMutex;
  std::string DisconnectReason;
  // Set once a disconnect has begun: from then on nothing new is made for the binding.
  bool Closing = false;
  // Work that creates or stops what the binding owns (local servers, its client's start). Added
  // under the controller's lock while the binding is not closing; a disconnect waits for it.
  common::WaitGroup Work;
  // What the binding's tunnels carry, in both directions; guards itself.
  knx_monitor::TunnelMonitor Monitor;

  // Written by discovery handling and read by reports from other threads.
  void SetLastDiscoveryReceived(common::Time t) { lastDiscoveryReceived_.store(t); }
  common::Time LastDiscoveryReceived() const { return lastDiscoveryReceived_.load(); }

 private:
  std::atomic<common::Time> lastDiscoveryReceived_{common::kZeroTime};
};

using BindingPtr = std::shared_ptr<UDPtoWSSBinding>;

// Ends one unit of a binding's work when it goes out of scope.
class BindingWork {
 public:
  explicit BindingWork(UDPtoWSSBinding& binding) : binding_(binding) {}
  ~BindingWork() { binding_.Work.Done(); }
  BindingWork(const BindingWork&) = delete;
  BindingWork& operator=(const BindingWork&) = delete;

 private:
  UDPtoWSSBinding& binding_;
};

inline const std::string kDisconnectReasonPeer = "peer";

}  // namespace controller
