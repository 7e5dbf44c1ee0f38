/*
 * Keeps the latest latency table behind a reader-writer lock. Replace takes the lock exclusively
 * and also records when a "user" entry was last present, while Get, Self and Find take it shared
 * and return copies.
 */
#include "wss_client/latency_table.h"

#include <algorithm>
#include <mutex>

namespace wss_client {

bool LatencyTable::Replace(std::vector<LatencyInfo> table, SteadyTime now,
                           std::chrono::nanoseconds timeout) {
  const std::unique_lock lock(mu_);
  table_ = std::move(table);
  const bool has_user = std::any_of(table_.begin(), table_.end(),
                                    [](const LatencyInfo& info) { return info.Role == kUserRole; });
  // Without a user entry this time stays put; it starts at construction, so a user tunnel that
  // never appears is timed from then.
  if (has_user) last_user_seen_ = now;
  // The comparison is strict: with a timeout of 30 s and the user last seen at 100 s, a call at
  // 130 s gives false and a call at 131 s gives true.
  return timeout > std::chrono::nanoseconds::zero() && last_user_seen_ + timeout < now;
}

std::vector<LatencyInfo> LatencyTable::Get() const {
  const std::shared_lock lock(mu_);
  return table_;
}

std::optional<LatencyInfo> LatencyTable::Self() const {
  const std::shared_lock lock(mu_);
  const auto it = std::find_if(table_.begin(), table_.end(),
                               [](const LatencyInfo& info) { return info.Role == kUserRole; });
  if (it == table_.end()) return std::nullopt;
  return *it;
}

std::optional<LatencyInfo> LatencyTable::Find(std::string_view tunnel_id) const {
  const std::shared_lock lock(mu_);
  const auto it = std::find_if(table_.begin(), table_.end(),
                               [&](const LatencyInfo& info) { return info.TunnelID == tunnel_id; });
  if (it == table_.end()) return std::nullopt;
  return *it;
}

}  // namespace wss_client
