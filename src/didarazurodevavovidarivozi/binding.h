#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/text.h"
#include "common/time_text.h"
#include "didarazurodevavovidarivozi/token_claims.h"

namespace didarazurodevavovidarivozi {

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

// One connection to a remote home. The controller's lock guards WSSClientID, WSSClient and
// DisconnectReason; the two mutexes guard the cache and the handler table.
struct UDPtoWSSBinding {
  std::string ID;
  std::string Token;
  TokenClaims Claims;
  std::string WSSClientID;
  std::shared_ptr<WSSClientComponent> WSSClient;
  std::map<std::string, KNXDiscoveryInfo> DiscoveryCache;
  mutable std::shared_mutex DiscoveryCacheMutex;
  std::map<std::string, std::shared_ptr<KNXUDPtoWSSHandler>> UDPHandlers;
  mutable std::shared_mutex UDPHandlersMutex;
  std::string DisconnectReason;

  // Written by discovery handling and read by reports from other threads.
  void SetLastDiscoveryReceived(common::Time t) { lastDiscoveryReceived_.store(t); }
  common::Time LastDiscoveryReceived() const { return lastDiscoveryReceived_.load(); }

 private:
  std::atomic<common::Time> lastDiscoveryReceived_{common::kZeroTime};
};

using BindingPtr = std::shared_ptr<UDPtoWSSBinding>;

inline const std::string kDisconnectReasonPeer = "peer";

}  // namespace didarazurodevavovidarivozi
