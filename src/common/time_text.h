#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace common {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The zero time: no time at all (a missing claim, a record never filled).
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) {
  return t == kZeroTime;
}

// Whole seconds since 1970-01-01 UTC, rounded down; the zero time gives -62135596800, the
// seconds value of its text "0001-01-01T00:00:00Z".
std::int64_t UnixSeconds(Time t);

// RFC 3339 in the local zone with whole seconds ("2026-12-15T11:07:42+01:00"; "Z" for UTC).
// The zero time reads "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t);

// As FormatRFC3339 with the fraction of the second, trailing zeros dropped.
std::string FormatRFC3339Nano(Time t);

// "YYYY/MM/DD HH:MM:SS" in the local zone.
std::string FormatLogPrefixTime(Time t);

// Unit-letter duration text: "0s", "150ms", "2.5s", "1m30.5s", "1h0m0s", "1.5µs".
std::string FormatDuration(Duration d);

}  // namespace common
