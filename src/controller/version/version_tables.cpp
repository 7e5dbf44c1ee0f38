/*
 * The handler is built from two fixed tables. One lists the features, each with a display name, a
 * flag, the sentence shown when it is missing, and a message key. The other maps each
 * "major.minor" key to that version and the features it provides.
 */
#include "controller/version/version_handler.h"

namespace controller {

VersionHandler NewVersionHandler() {
  std::vector<AppFeature> features = {
      {"knx_discovery", "KNX Device Discovery", true,
       "KNX device discovery is not available. You won't be able to discover KNX devices "
       "automatically.",
       "versionMessages.missingFeedback.knxDiscovery"},
      {"latency_tracking", "Connection Latency Tracking", false,
       "Latency tracking is not available. Connection quality monitoring will be limited.",
       "versionMessages.missingFeedback.latencyTracking"},
      {"ets_programming", "ETS Programming Support", true,
       "ETS programming support is not available. You won't be able to program KNX devices "
       "through ETS.",
       "versionMessages.missingFeedback.etsProgramming"},
  };
  // Each key repeats its version as numbers ("0.2" holds {0, 2}). Each later version lists every
  // feature of the one before, plus its new ones.
  std::map<std::string, FeatureSet> sets = {
      {"0.1", {{0, 1}, {{"knx_discovery", true}}}},
      {"0.2", {{0, 2}, {{"knx_discovery", true}, {"latency_tracking", true}}}},
      {"1.0",
       {{1, 0}, {{"knx_discovery", true}, {"latency_tracking", true}, {"ets_programming", true}}}},
  };
  return VersionHandler(HomeVersion{0, 2}, std::move(sets), std::move(features));
}

}  // namespace controller
