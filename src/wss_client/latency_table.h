#pragma once

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "wss_client/latency.h"

namespace wss_client {

// The latest latency table the relay sent and when the user's own tunnel was last in it.
// Getters return copies. Safe for concurrent use.
class LatencyTable {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit LatencyTable(SteadyTime created) : last_user_seen_(created) {}

  // Replaces the whole table; true when a disconnect is due: timeout is positive and the user
  // tunnel has been missing from the tables for longer than timeout.
  bool Replace(std::vector<LatencyInfo> table, SteadyTime now, std::chrono::nanoseconds timeout);

  std::vector<LatencyInfo> Get() const;
  // The first entry whose role is exactly "user".
  std::optional<LatencyInfo> Self() const;
  // The first entry of that tunnel ID.
  std::optional<LatencyInfo> Find(std::string_view tunnel_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<LatencyInfo> table_;
  SteadyTime last_user_seen_;
};

}  // namespace wss_client
