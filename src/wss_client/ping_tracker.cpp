/*
 * Every method takes the one mutex, so sends, answers and sweeps from different threads all see
 * one consistent map of outstanding pings keyed by ID.
 */
#include "wss_client/ping_tracker.h"

#include <algorithm>

namespace wss_client {

std::uint32_t PingTracker::Next(SteadyTime now, common::Time wall_now) {
  const std::lock_guard lock(mu_);
  // After 4294967295 the counter wraps to 0; if that ID is still outstanding, the assignment below
  // replaces its send times.
  const std::uint32_t id = next_id_++;
  pings_[id] = Sent{now, wall_now};
  return id;
}

std::optional<PingTracker::SteadyTime> PingTracker::Take(std::uint32_t id) {
  const std::lock_guard lock(mu_);
  const auto it = pings_.find(id);
  if (it == pings_.end()) return std::nullopt;
  const SteadyTime sent = it->second.steady;
  // The entry is erased on the first answer, so a repeated pong with the same ID yields nothing.
  pings_.erase(it);
  return sent;
}

PingTracker::SweepResult PingTracker::Sweep(SteadyTime now, std::chrono::nanoseconds max_age) {
  const std::lock_guard lock(mu_);
  SweepResult result;
  result.Removed =
      std::erase_if(pings_, [&](const auto& entry) { return now - entry.second.steady > max_age; });
  result.Remaining = pings_.size();
  return result;
}

std::pair<std::size_t, common::Time> PingTracker::Stats() const {
  const std::lock_guard lock(mu_);
  common::Time oldest = common::kZeroTime;
  for (const auto& [id, sent] : pings_) {
    if (common::IsZero(oldest) || sent.wall < oldest) oldest = sent.wall;
  }
  return {pings_.size(), oldest};
}

void PingTracker::Clear() {
  const std::lock_guard lock(mu_);
  pings_.clear();
}

}  // namespace wss_client
