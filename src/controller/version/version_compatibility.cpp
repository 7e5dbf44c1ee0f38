/*
 * Judges a home's protocol and version when connecting. CheckVersionCompatibility builds the
 * verdict and takes the version details from this application's own handler when the protocols
 * agree. checkVersionCompatibility parses the token's home version with the caller's handler. It
 * then fails on a protocol mismatch, a version below that handler's minimum or missing essential
 * features, in that order; otherwise it logs warnings and the feature lists.
 */
#include "controller/version/version_compatibility.h"

#include <algorithm>
#include <string>

#include "common/text.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/version/application_version.h"

namespace controller {
namespace {

// Looks up the user text for a feature key in the handler's table; nullptr when the table has no
// such key.
const std::string* MissingSentence(const VersionHandler& handler, const std::string& key) {
  const auto& features = handler.Features();
  const auto it = std::find_if(features.begin(), features.end(),
                               [&](const AppFeature& f) { return f.Key == key; });
  return it == features.end() ? nullptr : &it->MissingFeedback;
}

void LogFeatures(const VersionCompatibilityResult& r) {
  Log().Debug().Msgf("Available features ({}): {}", r.AvailableFeatures.size(),
                     common::FormatList(r.AvailableFeatures));
  if (r.MissingFeatures.empty()) return;
  Log().Debug().Msgf("Missing features ({}): {}", r.MissingFeatures.size(),
                     common::FormatList(r.MissingFeatures));
  // MissingFeedback is filled in step with MissingFeatures, so the same index pairs a key with its
  // text.
  for (std::size_t i = 0; i < r.MissingFeatures.size(); ++i) {
    Log().Debug().Msgf("  {}: {}", r.MissingFeatures[i], r.MissingFeedback[i]);
  }
}

}  // namespace

VersionCompatibilityResult CheckVersionCompatibility(std::int64_t homeProtocol,
                                                     const HomeVersion& v) {
  // The handler here comes from NewVersionHandler, not from any caller, so the details follow this
  // application's own tables.
  if (homeProtocol == kAppProtocolVersion) {
    return NewVersionHandler().GetVersionCompatibilityDetails(v);
  }
  VersionCompatibilityResult r;
  r.AppVersionMajor = AppMajorVersion();
  r.HomeVersionMajor = v.Major;
  r.MajorVersionMatch = v.Major == r.AppVersionMajor;
  r.ProtocolMismatch = true;
  // Any positive home protocol that differs from ours asks for an app update naming the home's
  // protocol, e.g. 2 gives "protocol version 2"; zero or below asks the home to update to ours.
  // Feature lists stay empty and NewerHomeVersion stays false.
  if (homeProtocol > 0) {
    r.Recommendation = fmt::format("Update the app to match protocol version {}", homeProtocol);
    r.RecommendationKey = "versionMessages.recommendation.updateAppProtocol";
    r.RecommendationParams = {{"protocolVersion", std::to_string(homeProtocol)}};
  } else {
    r.Recommendation =
        fmt::format("Update the home system to match protocol version {}", kAppProtocolVersion);
    r.RecommendationKey = "versionMessages.recommendation.updateHomeProtocol";
    r.RecommendationParams = {{"protocolVersion", std::to_string(kAppProtocolVersion)}};
  }
  return r;
}

common::Status checkVersionCompatibility(const VersionHandler& handler, const TokenClaims& claims) {
  const std::int64_t protocol = claims.DeviceInfo.HomeProtocol;
  const std::string& text = claims.DeviceInfo.HomeVersion;
  // Either field missing stops the check before any parsing, as ErrInvalid.
  if (protocol == 0 || text.empty()) {
    return common::Fail(common::Wrap(
        ErrInvalid,
        "no home version information found in token. Cannot perform version validation"));
  }
  const auto v = handler.ParseHomeVersion(text);
  if (!v) return common::Fail(common::Wrapf(v.error(), "parse home version ({})", text));

  // r's flags and feature lists come from the application's own handler, while the minimum check
  // and the feature texts below use the handler passed in.
  const VersionCompatibilityResult r = CheckVersionCompatibility(protocol, *v);
  Log().Debug().Msgf("Version check: App(proto={}, v={}) <-> Home(proto={}, v={})",
                     kAppProtocolVersion, kAppVersion, protocol, text);

  // A protocol mismatch is reported before the version is compared with the minimum.
  if (r.ProtocolMismatch) {
    Log().Error().Msgf("Protocol error: app protocol {}, home protocol {}", kAppProtocolVersion,
                       protocol);
    if (!r.Recommendation.empty()) Log().Info().Msgf("Recommendation: {}", r.Recommendation);
    return common::Fail(
        common::Wrapf(ErrInvalid, "protocol version mismatch: app protocol {}, home protocol {}",
                      kAppProtocolVersion, protocol));
  }

  if (auto compatible = handler.CheckCompatibility(*v); !compatible) {
    Log().Error().Err(compatible.error()).Msg("Home version compatibility error");
    return common::Fail(common::Wrap(compatible.error(), "home version compatibility check"));
  }

  // Essential gaps fail as ErrNotSupported, unlike the ErrInvalid of the earlier failures.
  if (r.EssentialMissing) {
    Log().Debug().Msgf("Essential features missing: {}", common::FormatList(r.EssentialFeatures));
    if (!r.EssentialFeatures.empty()) {
      Log().Debug().Msgf(
          "The following essential features are required but not supported by home version {}:",
          text);
      for (const std::string& key : r.EssentialFeatures) {
        const std::string* sentence = MissingSentence(handler, key);
        Log().Debug().Msgf("  - {}: {}", key, sentence != nullptr ? *sentence : "");
      }
    }
    return common::Fail(common::Wrapf(ErrNotSupported,
                                      "essential features missing from home version {}: {}", text,
                                      common::FormatList(r.EssentialFeatures)));
  }

  // A home newer than every feature set is only warned about; the connect proceeds.
  if (r.NewerHomeVersion) {
    Log().Warn().Msgf(
        "WARNING: Home version {} is newer than supported. Undefined behavior may occur.", text);
    Log().Warn().Msgf("Recommendation: {}", r.Recommendation);
    Log().Warn().Msg("Continuing connection attempt with potential compatibility issues...");
  }
  if (!r.Warning.empty()) Log().Warn().Msgf("Version warning: {}", r.Warning);
  LogFeatures(r);
  return common::Ok();
}

}  // namespace controller
