#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "common/time_text.h"

namespace wss_client {

// The outstanding latency pings of one client: IDs handed out in order (wrapping at 2^32) with
// the time each was sent. Safe for concurrent use.
class PingTracker {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit PingTracker(std::uint32_t first_id = 0) : next_id_(first_id) {}

  // Records a new ping sent now and returns its ID.
  std::uint32_t Next(SteadyTime now, common::Time wall_now);

  // Removes the ping and returns when it was sent; nothing for an unknown ID.
  std::optional<SteadyTime> Take(std::uint32_t id);

  struct SweepResult {
    std::size_t Removed = 0;
    std::size_t Remaining = 0;
  };
  // Drops every ping sent more than max_age before now.
  SweepResult Sweep(SteadyTime now, std::chrono::nanoseconds max_age);

  // Outstanding count and the send time of the oldest (the zero time when none).
  std::pair<std::size_t, common::Time> Stats() const;

  // Forgets every outstanding ping; the next ID goes on.
  void Clear();

 private:
  struct Sent {
    SteadyTime steady;
    common::Time wall;
  };
  mutable std::mutex mu_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, Sent> pings_;
};

}  // namespace wss_client
