#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "controller/version/version_handler.h"

// The controller's version operations on version texts, answered by its handler. Every one
// that parses fails with the parse error annotated "parse home version".
namespace controller {

common::Status ValidateHomeVersion(const VersionHandler& handler, std::string_view text);
common::Result<FeatureMap> GetSupportedFeatures(const VersionHandler& handler,
                                                std::string_view text);
common::Result<bool> IsFeatureSupported(const VersionHandler& handler, std::string_view text,
                                        std::string_view key);
common::Status CheckEssentialFeatures(const VersionHandler& handler, std::string_view text);
// The sentences for the features the version lacks, in feature-table order.
common::Result<std::vector<std::string>> GetMissingFeatureFeedback(const VersionHandler& handler,
                                                                   std::string_view text);
common::Result<bool> IsHomeVersionNewer(const VersionHandler& handler, std::string_view text);

// "major.minor" texts.
std::string GetMinimumHomeVersion(const VersionHandler& handler);
std::string GetHighestSupportedHomeVersion(const VersionHandler& handler);
std::vector<std::string> GetSupportedHomeVersions(const VersionHandler& handler);

}  // namespace controller
