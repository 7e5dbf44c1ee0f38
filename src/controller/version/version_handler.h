#pragma once

// The version part: which home versions this program works with and which features each
// supports, and the check of a token's versions against them before a connect. Pure tables and
// rules: it owns no thread or socket and may call only base/ and common.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "controller/version/home_version.h"
#include "controller/version/version_compatibility_result.h"

namespace controller {

using FeatureMap = std::map<std::string, bool, std::less<>>;

// The features one home version supports.
struct FeatureSet {
  HomeVersion Version;
  FeatureMap SupportedFeatures;

  // Present and true.
  bool HasFeature(std::string_view key) const;
};

// One feature the application knows, with what the user is told when the home lacks it.
struct AppFeature {
  std::string Key;
  std::string Name;
  bool IsEssential = false;
  std::string MissingFeedback;
  std::string MissingFeedbackKey;
};

// The rules that judge a home version: a minimum version, the feature sets of known home
// versions (keyed by "major.minor") and the application's feature table. Never changed after
// construction, so any number of threads may use one handler at once.
class VersionHandler {
 public:
  VersionHandler(HomeVersion minHomeVersion, std::map<std::string, FeatureSet> featureSets,
                 std::vector<AppFeature> currentAppFeatures);

  const HomeVersion& MinHomeVersion() const { return minHomeVersion_; }

  // "major.minor[.patch]" without any trimming; pieces after the second are ignored.
  common::Result<HomeVersion> ParseHomeVersion(std::string_view text) const;
  // Fails when v is below the minimum version.
  common::Status CheckCompatibility(const HomeVersion& v) const;
  // Fails naming the essential features v lacks.
  common::Status CheckEssentialFeatures(const HomeVersion& v) const;
  // Parse, then both checks; the first failure comes back annotated with its step.
  common::Result<HomeVersion> ValidateHomeVersion(std::string_view text) const;

  // The set for v itself, else the highest set not above v; nullptr when none applies.
  const FeatureSet* GetFeatureSet(const HomeVersion& v) const;
  bool IsFeatureSupported(const HomeVersion& v, std::string_view key) const;
  // A copy of the applicable feature map; empty when no set applies.
  FeatureMap GetSupportedFeatures(const HomeVersion& v) const;

  // Rows of the feature table, in table order.
  std::vector<AppFeature> GetEssentialFeatures() const;
  std::vector<AppFeature> GetOptionalFeatures() const;
  const std::vector<AppFeature>& Features() const { return currentAppFeatures_; }

  // The versions of all feature sets, lowest first.
  std::vector<HomeVersion> GetSupportedVersions() const;
  // The highest feature-set version; 0.0 without any set.
  HomeVersion GetHighestSupportedVersion() const;
  bool IsHomeVersionNewer(const HomeVersion& v) const;

  // Flags, feature lists, warning and recommendation for v (protocol not considered).
  VersionCompatibilityResult GetVersionCompatibilityDetails(const HomeVersion& v) const;

 private:
  HomeVersion minHomeVersion_;
  std::map<std::string, FeatureSet> featureSets_;
  std::vector<AppFeature> currentAppFeatures_;
};

// The handler with this application's tables: minimum 0.2, feature sets 0.1, 0.2 and 1.0.
VersionHandler NewVersionHandler();

}  // namespace controller
