#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/time_text.h"

namespace wss_client {

// One entry of the relay's latency table.
struct LatencyInfo {
  std::string TunnelID;      // "tunnelId"
  std::string Role;          // "role"; "user" is the tunnel of the person using this program
  std::int64_t Latency = 0;  // "latencyUs", microseconds
  common::Time LastSeen = common::kZeroTime;  // "lastSeen"

  friend bool operator==(const LatencyInfo&, const LatencyInfo&) = default;
};

inline const std::string kUserRole = "user";

// Decodes a type-3 frame's content: a JSON array of entries. Missing keys and nulls keep their
// zero values; a value of the wrong kind fails the whole table.
common::Result<std::vector<LatencyInfo>> DecodeLatencyTable(common::ByteView content);

// The outcome of one latency ping.
struct LatencyMeasurement {
  std::int64_t RttUs = 0;      // round trip, whole microseconds
  std::int64_t LatencyUs = 0;  // one way: half the round trip, truncated
  std::string Text;            // "750 µs" below a millisecond, else "1.50 ms"
};

LatencyMeasurement ComputeLatency(std::chrono::nanoseconds round_trip);

}  // namespace wss_client
