/*
 * Turns a compatibility verdict into the JSON object the interface receives; ordered_json keeps
 * keys in the order they are assigned, so the statement order below is the key order in the
 * output.
 */
#include "controller/version/version_compatibility_result.h"

#include "controller/version/application_version.h"

namespace controller {
namespace {

using nlohmann::ordered_json;

// An empty list becomes JSON null rather than [], e.g. no missing features gives
// "missingFeatures": null.
ordered_json ListOrNull(const std::vector<std::string>& items) {
  return items.empty() ? ordered_json(nullptr) : ordered_json(items);
}

// An empty key text or params map leaves its key out of the object entirely.
void PutIfNotEmpty(ordered_json& out, const char* key, const std::string& text) {
  if (!text.empty()) out[key] = text;
}

void PutIfNotEmpty(ordered_json& out, const char* key,
                   const std::map<std::string, std::string>& params) {
  if (!params.empty()) out[key] = params;
}

}  // namespace

ordered_json VersionCompatibilityInterfaceJSON(const VersionCompatibilityResult& result,
                                               std::string_view homeVersion,
                                               std::int64_t homeProtocol) {
  ordered_json out = ordered_json::object();
  out["protocolMismatch"] = result.ProtocolMismatch;
  out["essentialMissing"] = result.EssentialMissing;
  out["newerHomeVersion"] = result.NewerHomeVersion;
  // Warning and recommendation are always present, as "" when empty, unlike their keys and params.
  out["warning"] = result.Warning;
  PutIfNotEmpty(out, "warningKey", result.WarningKey);
  PutIfNotEmpty(out, "warningParams", result.WarningParams);
  out["recommendation"] = result.Recommendation;
  PutIfNotEmpty(out, "recommendationKey", result.RecommendationKey);
  PutIfNotEmpty(out, "recommendationParams", result.RecommendationParams);
  out["availableFeatures"] = ListOrNull(result.AvailableFeatures);
  out["missingFeatures"] = ListOrNull(result.MissingFeatures);
  out["missingFeedback"] = ListOrNull(result.MissingFeedback);
  // Left out when empty rather than null, unlike the other lists.
  if (!result.MissingFeedbackKeys.empty()) out["missingFeedbackKeys"] = result.MissingFeedbackKeys;
  out["essentialFeatures"] = ListOrNull(result.EssentialFeatures);
  // Only the major versions come from the result; the full version texts and protocols come from
  // the constants and the arguments.
  out["appVersion"] = kAppVersion;
  out["homeVersion"] = homeVersion;
  out["appProtocol"] = kAppProtocolVersion;
  out["homeProtocol"] = homeProtocol;
  out["appVersionMajor"] = result.AppVersionMajor;
  out["homeVersionMajor"] = result.HomeVersionMajor;
  out["majorVersionMatch"] = result.MajorVersionMatch;
  return out;
}

}  // namespace controller
