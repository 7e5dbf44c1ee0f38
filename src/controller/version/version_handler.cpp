/*
 * Holds the rules for judging a home version. ValidateHomeVersion composes parsing, the minimum
 * check and the essential-feature check. Every feature question goes through GetFeatureSet, which
 * picks the feature set that applies to a version. GetVersionCompatibilityDetails combines these
 * into a verdict, then adds user texts in two sub-steps whose order decides which text wins. Only
 * the constructor writes the handler's tables.
 */
#include "controller/version/version_handler.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "controller/base/errors.h"
#include "controller/version/application_version.h"
#include "controller/version/version_number.h"

namespace controller {
namespace {

constexpr std::string_view kUpdateAppLatest =
    "Consider updating the Tovra Zudori Didaze app to the latest version for full compatibility";
constexpr std::string_view kUpdateAppLatestKey = "versionMessages.recommendation.updateAppLatest";
constexpr std::string_view kUpdateHomeFullSupport =
    "Consider updating the home system for full feature support";
constexpr std::string_view kUpdateHomeFullSupportKey =
    "versionMessages.recommendation.updateHomeFullSupport";

// Sub-step of the details: texts for the first matching condition.
void SetWarningAndRecommendation(VersionCompatibilityResult& r, const HomeVersion& v,
                                 const HomeVersion& highest, std::int64_t appMajor) {
  const std::string version = v.String();
  // A newer home wins over missing features; only the first true branch writes texts, and no
  // branch sets RecommendationParams.
  if (r.NewerHomeVersion) {
    r.Warning = fmt::format(
        "Home version {} is newer than the highest supported version {}. Undefined behavior may "
        "occur.",
        version, highest.String());
    r.WarningKey = "versionMessages.warning.newerHomeVersion";
    r.WarningParams = {{"homeVersion", version}, {"highestSupported", highest.String()}};
    r.Recommendation = kUpdateAppLatest;
    r.RecommendationKey = kUpdateAppLatestKey;
  } else if (!r.MissingFeatures.empty() && r.EssentialMissing) {
    r.Warning = fmt::format(
        "Essential features are missing in home version {}. Connection may fail.", version);
    r.WarningKey = "versionMessages.warning.essentialMissing";
    r.WarningParams = {{"homeVersion", version}};
    r.Recommendation = "Update the home system to support essential features before connecting";
    r.RecommendationKey = "versionMessages.recommendation.updateHomeEssential";
  } else if (!r.MissingFeatures.empty()) {
    r.Warning = fmt::format("Some features may not be available due to home version {}", version);
    r.WarningKey = "versionMessages.warning.missingFeatures";
    r.WarningParams = {{"homeVersion", version}};
    // With features missing but the home's major equal to or above the app's, no recommendation is
    // set here; SetMajorMismatch may still supply one when the major is higher.
    if (v.Major < appMajor) {
      r.Recommendation = kUpdateHomeFullSupport;
      r.RecommendationKey = kUpdateHomeFullSupportKey;
    }
  }
}

// Sub-step of the details: a major mismatch fills only what is still empty.
void SetMajorMismatch(VersionCompatibilityResult& r, const HomeVersion& v, std::int64_t appMajor) {
  // Runs after SetWarningAndRecommendation, so its texts only fill gaps. Example with app major 1:
  // a home 2.0 newer than all sets keeps the newer-version warning and key, while a home 0.5 with
  // nothing missing gets the "older" warning, its key and the update-home recommendation.
  if (v.Major == appMajor) return;
  const bool newer = v.Major > appMajor;
  if (r.Warning.empty()) {
    r.Warning = newer ? fmt::format(
                            "Home major version {} is newer than app major version {}. Undefined "
                            "behavior may occur.",
                            v.Major, appMajor)
                      : fmt::format(
                            "Home major version {} is older than app major version {}. Some "
                            "features may not be available.",
                            v.Major, appMajor);
  }
  if (r.WarningKey.empty()) {
    r.WarningKey =
        newer ? "versionMessages.warning.homeMajorNewer" : "versionMessages.warning.homeMajorOlder";
    // Params are replaced only together with the key, so an earlier key keeps its own params.
    r.WarningParams = {{"homeMajor", std::to_string(v.Major)},
                       {"appMajor", std::to_string(appMajor)}};
  }
  if (r.Recommendation.empty())
    r.Recommendation = newer ? kUpdateAppLatest : kUpdateHomeFullSupport;
  if (r.RecommendationKey.empty()) {
    r.RecommendationKey = newer ? kUpdateAppLatestKey : kUpdateHomeFullSupportKey;
  }
}

}  // namespace

bool FeatureSet::HasFeature(std::string_view key) const {
  // The transparent comparator lets a string_view key be looked up without building a string; a
  // key listed as false counts as absent.
  const auto it = SupportedFeatures.find(key);
  return it != SupportedFeatures.end() && it->second;
}

VersionHandler::VersionHandler(HomeVersion minHomeVersion,
                               std::map<std::string, FeatureSet> featureSets,
                               std::vector<AppFeature> currentAppFeatures)
    : minHomeVersion_(minHomeVersion),
      featureSets_(std::move(featureSets)),
      currentAppFeatures_(std::move(currentAppFeatures)) {}

common::Result<HomeVersion> VersionHandler::ParseHomeVersion(std::string_view text) const {
  const std::vector<std::string_view> pieces = SplitAtPoints(text);
  // "1" alone fails here; "1.2.3" gives 1.2, and "1.2." also passes because the empty third piece
  // is ignored.
  if (pieces.size() < 2) {
    return common::Fail(common::Wrapf(
        ErrInvalid, "version format: {}. Expected format: major.minor[.patch]", text));
  }
  const auto major = ParseVersionNumber(pieces[0]);
  if (!major) return common::Fail(common::Wrapf(ErrInvalid, "major version: {}", major.error()));
  const auto minor = ParseVersionNumber(pieces[1]);
  if (!minor) return common::Fail(common::Wrapf(ErrInvalid, "minor version: {}", minor.error()));
  return HomeVersion{*major, *minor};
}

common::Status VersionHandler::CheckCompatibility(const HomeVersion& v) const {
  // Equal to the minimum passes; e.g. with minimum 0.2, both 0.2 and 0.3 pass and 0.1 fails.
  if (v.IsCompatibleWith(minHomeVersion_)) return common::Ok();
  return common::Fail(
      common::Wrapf(ErrInvalid, "home version {} is not supported. Minimum required version: {}",
                    v.String(), minHomeVersion_.String()));
}

common::Status VersionHandler::CheckEssentialFeatures(const HomeVersion& v) const {
  std::vector<std::string> missing;
  for (const AppFeature& feature : currentAppFeatures_) {
    // Collects feature names here, whereas the details result lists keys.
    if (feature.IsEssential && !IsFeatureSupported(v, feature.Key)) missing.push_back(feature.Name);
  }
  if (missing.empty()) return common::Ok();
  return common::Fail(common::Wrapf(ErrInvalid,
                                    "essential features are missing from home version {}: {}",
                                    v.String(), common::FormatList(missing)));
}

common::Result<HomeVersion> VersionHandler::ValidateHomeVersion(std::string_view text) const {
  // Each step runs only if the previous one passed, so an unparsable text never reaches the range
  // check.
  const auto v = ParseHomeVersion(text);
  if (!v) return common::Fail(common::Wrap(v.error(), "parse home version"));
  if (auto ok = CheckCompatibility(*v); !ok) {
    return common::Fail(common::Wrap(ok.error(), "check compatibility"));
  }
  if (auto ok = CheckEssentialFeatures(*v); !ok) {
    return common::Fail(common::Wrap(ok.error(), "check essential features"));
  }
  return *v;
}

const FeatureSet* VersionHandler::GetFeatureSet(const HomeVersion& v) const {
  // The exact lookup goes by the map key, the fallback by each set's own Version.
  if (const auto exact = featureSets_.find(v.String()); exact != featureSets_.end()) {
    return &exact->second;
  }
  const FeatureSet* best = nullptr;
  for (const auto& [key, set] : featureSets_) {
    // Skips sets above v and keeps the highest of the rest. Example with sets 0.1, 0.2 and 1.0:
    // home 0.5 has no exact entry and gets 0.2; home 0.0 gets nullptr, so every feature counts as
    // missing.
    if (set.Version.Compare(v) > 0) continue;
    if (best == nullptr || set.Version.Compare(best->Version) > 0) best = &set;
  }
  return best;
}

bool VersionHandler::IsFeatureSupported(const HomeVersion& v, std::string_view key) const {
  const FeatureSet* set = GetFeatureSet(v);
  return set != nullptr && set->HasFeature(key);
}

FeatureMap VersionHandler::GetSupportedFeatures(const HomeVersion& v) const {
  const FeatureSet* set = GetFeatureSet(v);
  // Returned as a copy, so the caller may change it without touching the handler.
  return set != nullptr ? set->SupportedFeatures : FeatureMap();
}

std::vector<AppFeature> VersionHandler::GetEssentialFeatures() const {
  std::vector<AppFeature> out;
  std::copy_if(currentAppFeatures_.begin(), currentAppFeatures_.end(), std::back_inserter(out),
               [](const AppFeature& f) { return f.IsEssential; });
  return out;
}

std::vector<AppFeature> VersionHandler::GetOptionalFeatures() const {
  std::vector<AppFeature> out;
  std::copy_if(currentAppFeatures_.begin(), currentAppFeatures_.end(), std::back_inserter(out),
               [](const AppFeature& f) { return !f.IsEssential; });
  return out;
}

std::vector<HomeVersion> VersionHandler::GetSupportedVersions() const {
  std::vector<HomeVersion> out;
  for (const auto& [key, set] : featureSets_) out.push_back(set.Version);
  // Sorted by Compare, not by the map's string keys, under which "10.0" would come before "2.0".
  // Sets under two keys with the same Version appear twice.
  std::sort(out.begin(), out.end(),
            [](const HomeVersion& a, const HomeVersion& b) { return a.Compare(b) < 0; });
  return out;
}

HomeVersion VersionHandler::GetHighestSupportedVersion() const {
  // Starts at 0.0, so with no sets the result is 0.0, and any version above 0.0 then counts as
  // newer.
  HomeVersion highest;
  for (const auto& [key, set] : featureSets_) {
    if (set.Version.Compare(highest) > 0) highest = set.Version;
  }
  return highest;
}

bool VersionHandler::IsHomeVersionNewer(const HomeVersion& v) const {
  return v.Compare(GetHighestSupportedVersion()) > 0;
}

VersionCompatibilityResult VersionHandler::GetVersionCompatibilityDetails(
    const HomeVersion& v) const {
  const std::int64_t appMajor = AppMajorVersion();
  VersionCompatibilityResult r;
  r.AppVersionMajor = appMajor;
  r.HomeVersionMajor = v.Major;
  r.MajorVersionMatch = v.Major == appMajor;
  r.NewerHomeVersion = IsHomeVersionNewer(v);

  // With no applicable set, AvailableFeatures stays empty.
  if (const FeatureSet* set = GetFeatureSet(v)) {
    // Known features in table order, then any others the set lists.
    for (const AppFeature& feature : currentAppFeatures_) {
      if (set->HasFeature(feature.Key)) r.AvailableFeatures.push_back(feature.Key);
    }
    // Extra keys follow the map's ascending key order.
    for (const auto& [key, supported] : set->SupportedFeatures) {
      const bool known = std::any_of(currentAppFeatures_.begin(), currentAppFeatures_.end(),
                                     [&](const AppFeature& f) { return f.Key == key; });
      if (supported && !known) r.AvailableFeatures.push_back(key);
    }
  }
  for (const AppFeature& feature : currentAppFeatures_) {
    // IsFeatureSupported repeats the set lookup for each feature; a feature absent from the set or
    // marked false lands here, and its feedback and key go to the same index as its key.
    if (IsFeatureSupported(v, feature.Key)) continue;
    r.MissingFeatures.push_back(feature.Key);
    r.MissingFeedback.push_back(feature.MissingFeedback);
    r.MissingFeedbackKeys.push_back(feature.MissingFeedbackKey);
    if (feature.IsEssential) {
      r.EssentialMissing = true;
      r.EssentialFeatures.push_back(feature.Key);
    }
  }
  // Order matters: SetMajorMismatch only fills texts this call left empty.
  SetWarningAndRecommendation(r, v, GetHighestSupportedVersion(), appMajor);
  SetMajorMismatch(r, v, appMajor);
  return r;
}

}  // namespace controller
