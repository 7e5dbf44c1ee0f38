#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace controller {

// The verdict on a home's protocol and version, with texts for the user and their translation
// keys. Feature lists follow the application's feature table.
struct VersionCompatibilityResult {
  bool ProtocolMismatch = false;
  bool EssentialMissing = false;
  bool NewerHomeVersion = false;
  std::string Warning;
  std::string WarningKey;
  std::map<std::string, std::string> WarningParams;
  std::string Recommendation;
  std::string RecommendationKey;
  std::map<std::string, std::string> RecommendationParams;
  std::vector<std::string> AvailableFeatures;
  std::vector<std::string> MissingFeatures;
  std::vector<std::string> MissingFeedback;
  std::vector<std::string> MissingFeedbackKeys;
  std::vector<std::string> EssentialFeatures;
  std::int64_t AppVersionMajor = 0;
  std::int64_t HomeVersionMajor = 0;
  bool MajorVersionMatch = false;
};

// The form the interface receives: the result's fields in their fixed key order plus the
// application's and the home's versions and protocols. homeVersion is the token's text as
// received. Empty keys, params and missingFeedbackKeys are left out; other empty lists are null.
nlohmann::ordered_json VersionCompatibilityInterfaceJSON(const VersionCompatibilityResult& result,
                                                         std::string_view homeVersion,
                                                         std::int64_t homeProtocol);

}  // namespace controller
