/*
 * Each query below turns a version text into an answer from a VersionHandler. A query that takes a
 * text parses it through the handler first, and any parse failure is wrapped with "parse home
 * version". On success the parsed HomeVersion goes to the matching handler method. The three
 * queries without a text render the handler's versions back as strings.
 */
#include "controller/version/version_queries.h"

namespace controller {
namespace {

// This is used by every query below except ValidateHomeVersion. On success it returns the
// handler's result unchanged, so callers get either a HomeVersion or the annotated error.
common::Result<HomeVersion> Parse(const VersionHandler& handler, std::string_view text) {
  auto v = handler.ParseHomeVersion(text);
  if (!v) return common::Fail(common::Wrap(v.error(), "parse home version"));
  return v;
}

}  // namespace

// The handler's validation error is passed on without the parse annotation, and the validated
// value itself is discarded.
common::Status ValidateHomeVersion(const VersionHandler& handler, std::string_view text) {
  const auto v = handler.ValidateHomeVersion(text);
  if (!v) return common::Fail(v.error());
  return common::Ok();
}

common::Result<FeatureMap> GetSupportedFeatures(const VersionHandler& handler,
                                                std::string_view text) {
  const auto v = Parse(handler, text);
  if (!v) return common::Fail(v.error());
  return handler.GetSupportedFeatures(*v);
}

common::Result<bool> IsFeatureSupported(const VersionHandler& handler, std::string_view text,
                                        std::string_view key) {
  const auto v = Parse(handler, text);
  if (!v) return common::Fail(v.error());
  return handler.IsFeatureSupported(*v, key);
}

common::Status CheckEssentialFeatures(const VersionHandler& handler, std::string_view text) {
  const auto v = Parse(handler, text);
  if (!v) return common::Fail(v.error());
  return handler.CheckEssentialFeatures(*v);
}

common::Result<std::vector<std::string>> GetMissingFeatureFeedback(const VersionHandler& handler,
                                                                   std::string_view text) {
  const auto v = Parse(handler, text);
  if (!v) return common::Fail(v.error());
  // Of the compatibility details, only the missing-feedback sentences are kept.
  return handler.GetVersionCompatibilityDetails(*v).MissingFeedback;
}

common::Result<bool> IsHomeVersionNewer(const VersionHandler& handler, std::string_view text) {
  const auto v = Parse(handler, text);
  if (!v) return common::Fail(v.error());
  return handler.IsHomeVersionNewer(*v);
}

std::string GetMinimumHomeVersion(const VersionHandler& handler) {
  return handler.MinHomeVersion().String();
}

std::string GetHighestSupportedHomeVersion(const VersionHandler& handler) {
  return handler.GetHighestSupportedVersion().String();
}

// Each supported version gives one text, kept in the order the handler returns them.
std::vector<std::string> GetSupportedHomeVersions(const VersionHandler& handler) {
  std::vector<std::string> out;
  for (const HomeVersion& v : handler.GetSupportedVersions()) out.push_back(v.String());
  return out;
}

}  // namespace controller
