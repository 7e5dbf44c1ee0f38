#include "wss_client/params.h"

#include <algorithm>

namespace wss_client {

PingParams EffectivePingParams(const PingParams& given) {
  const PingParams defaults{true, seconds(5), std::chrono::minutes(10)};
  if (given.Interval == nanoseconds::zero()) return defaults;
  PingParams params = given;
  // A timer of zero or negative period would spin; such values fall back to the defaults.
  if (params.Interval < nanoseconds::zero()) params.Interval = defaults.Interval;
  if (params.CleanupInterval <= nanoseconds::zero()) {
    params.CleanupInterval = defaults.CleanupInterval;
  }
  return params;
}

int EffectiveProtocolVersion(int version) {
  return version <= 0 ? 1 : version;
}

nanoseconds BackoffDelay(int attempt, nanoseconds initial, nanoseconds max) {
  nanoseconds delay = initial;
  // Doubling stops at max, so no attempt number can overflow the duration.
  for (int i = 1; i < attempt && delay < max; ++i) delay *= 2;
  return std::min(delay, max);
}

}  // namespace wss_client
