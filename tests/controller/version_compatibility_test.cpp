/*
 * Fixes the exact JSON text that VersionCompatibilityInterfaceJSON builds from a
 * VersionCompatibilityResult. InterfaceFormTest parses a version with the built-in handler, runs
 * CheckVersionCompatibility with a protocol, then dumps the JSON. CustomDetailsTest uses a handler
 * with its own feature list and version sets to reach branches the built-in tables cannot. Each
 * row compares the whole dump, so key order, null versus filled arrays, and whether the optional
 * *Key and *Params fields appear are all pinned. A last test reads the result fields directly for
 * a protocol mismatch.
 */
#include "controller/version/version_compatibility.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "controller/version/version_compatibility_result.h"
#include "controller/version/version_handler.h"

namespace controller {
namespace {

// version is both parsed and passed on as text, and json is the complete expected dump for that
// row.
struct InterfaceCase {
  const char* name;
  std::int64_t protocol;
  const char* version;
  const char* json;  // the whole interface form
};

void PrintTo(const InterfaceCase& c, std::ostream* os) {
  *os << c.name;
}

class InterfaceFormTest : public testing::TestWithParam<InterfaceCase> {};

// The homeVersion field echoes the text as given, which is why "1.0.7" keeps its patch while
// homeVersionMajor is 1.
TEST_P(InterfaceFormTest, WholeJSONText) {
  const auto v = NewVersionHandler().ParseHomeVersion(GetParam().version);
  ASSERT_TRUE(v) << v.error().Message();
  const VersionCompatibilityResult result = CheckVersionCompatibility(GetParam().protocol, *v);
  EXPECT_EQ(
      VersionCompatibilityInterfaceJSON(result, GetParam().version, GetParam().protocol).dump(),
      GetParam().json);
}

// Fragments repeated across rows, joined in by adjacent string literal concatenation so each row
// stays a single string. The features appear in the order the built-in list gives them.
#define ALL_FEATURES R"(["knx_discovery","latency_tracking","ets_programming"])"
#define ETS_FEEDBACK \
  R"("ETS programming support is not available. You won't be able to program KNX devices through ETS.")"
#define LATENCY_FEEDBACK \
  R"("Latency tracking is not available. Connection quality monitoring will be limited.")"
#define UPDATE_APP \
  R"("Consider updating the Tovra Zudori Didaze app to the latest version for full compatibility")"

// When there is nothing to report, warning and recommendation are empty and their Key and Params
// fields are absent. Versions 1.1 and 2.0 set newerHomeVersion and name 1.0 as the highest
// supported version; for 2.0, majorVersionMatch is also false. Missing features keep feature
// order, with feedback texts and keys in parallel arrays. A protocol mismatch leaves every feature
// array null. All Params values are strings, and their keys appear sorted.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceFormTest,
    testing::Values(
        InterfaceCase{
            "Current", 1, "1.0",
            R"({"protocolMismatch":false,"essentialMissing":false,"newerHomeVersion":false,)"
            R"("warning":"","recommendation":"","availableFeatures":)" ALL_FEATURES
            R"(,"missingFeatures":null,"missingFeedback":null,"essentialFeatures":null,)"
            R"("appVersion":"1.2","homeVersion":"1.0","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":1,"majorVersionMatch":true})"},
        InterfaceCase{
            "PatchKeptInText", 1, "1.0.7",
            R"({"protocolMismatch":false,"essentialMissing":false,"newerHomeVersion":false,)"
            R"("warning":"","recommendation":"","availableFeatures":)" ALL_FEATURES
            R"(,"missingFeatures":null,"missingFeedback":null,"essentialFeatures":null,)"
            R"("appVersion":"1.2","homeVersion":"1.0.7","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":1,"majorVersionMatch":true})"},
        InterfaceCase{
            "NewerMinor", 1, "1.1",
            R"({"protocolMismatch":false,"essentialMissing":false,"newerHomeVersion":true,)"
            R"("warning":"Home version 1.1 is newer than the highest supported version 1.0. )"
            R"(Undefined behavior may occur.","warningKey":"versionMessages.warning.newerHomeVersion",)"
            R"("warningParams":{"highestSupported":"1.0","homeVersion":"1.1"},)"
            R"("recommendation":)" UPDATE_APP
            R"(,"recommendationKey":"versionMessages.recommendation.updateAppLatest",)"
            R"("availableFeatures":)" ALL_FEATURES
            R"(,"missingFeatures":null,"missingFeedback":null,"essentialFeatures":null,)"
            R"("appVersion":"1.2","homeVersion":"1.1","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":1,"majorVersionMatch":true})"},
        InterfaceCase{
            "NewerMajor", 1, "2.0",
            R"({"protocolMismatch":false,"essentialMissing":false,"newerHomeVersion":true,)"
            R"("warning":"Home version 2.0 is newer than the highest supported version 1.0. )"
            R"(Undefined behavior may occur.","warningKey":"versionMessages.warning.newerHomeVersion",)"
            R"("warningParams":{"highestSupported":"1.0","homeVersion":"2.0"},)"
            R"("recommendation":)" UPDATE_APP
            R"(,"recommendationKey":"versionMessages.recommendation.updateAppLatest",)"
            R"("availableFeatures":)" ALL_FEATURES
            R"(,"missingFeatures":null,"missingFeedback":null,"essentialFeatures":null,)"
            R"("appVersion":"1.2","homeVersion":"2.0","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":2,"majorVersionMatch":false})"},
        InterfaceCase{
            "EssentialMissing", 1, "0.2",
            R"({"protocolMismatch":false,"essentialMissing":true,"newerHomeVersion":false,)"
            R"("warning":"Essential features are missing in home version 0.2. Connection may fail.",)"
            R"("warningKey":"versionMessages.warning.essentialMissing",)"
            R"("warningParams":{"homeVersion":"0.2"},)"
            R"("recommendation":"Update the home system to support essential features before )"
            R"(connecting","recommendationKey":"versionMessages.recommendation.updateHomeEssential",)"
            R"("availableFeatures":["knx_discovery","latency_tracking"],)"
            R"("missingFeatures":["ets_programming"],"missingFeedback":[)" ETS_FEEDBACK
            R"(],"missingFeedbackKeys":["versionMessages.missingFeedback.etsProgramming"],)"
            R"("essentialFeatures":["ets_programming"],)"
            R"("appVersion":"1.2","homeVersion":"0.2","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":0,"majorVersionMatch":false})"},
        InterfaceCase{
            "BetweenSetsUsesLower", 1, "0.5",
            R"({"protocolMismatch":false,"essentialMissing":true,"newerHomeVersion":false,)"
            R"("warning":"Essential features are missing in home version 0.5. Connection may fail.",)"
            R"("warningKey":"versionMessages.warning.essentialMissing",)"
            R"("warningParams":{"homeVersion":"0.5"},)"
            R"("recommendation":"Update the home system to support essential features before )"
            R"(connecting","recommendationKey":"versionMessages.recommendation.updateHomeEssential",)"
            R"("availableFeatures":["knx_discovery","latency_tracking"],)"
            R"("missingFeatures":["ets_programming"],"missingFeedback":[)" ETS_FEEDBACK
            R"(],"missingFeedbackKeys":["versionMessages.missingFeedback.etsProgramming"],)"
            R"("essentialFeatures":["ets_programming"],)"
            R"("appVersion":"1.2","homeVersion":"0.5","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":0,"majorVersionMatch":false})"},
        InterfaceCase{
            "BelowMinimum", 1, "0.1",
            R"({"protocolMismatch":false,"essentialMissing":true,"newerHomeVersion":false,)"
            R"("warning":"Essential features are missing in home version 0.1. Connection may fail.",)"
            R"("warningKey":"versionMessages.warning.essentialMissing",)"
            R"("warningParams":{"homeVersion":"0.1"},)"
            R"("recommendation":"Update the home system to support essential features before )"
            R"(connecting","recommendationKey":"versionMessages.recommendation.updateHomeEssential",)"
            R"("availableFeatures":["knx_discovery"],)"
            R"("missingFeatures":["latency_tracking","ets_programming"],"missingFeedback":[)" LATENCY_FEEDBACK
            R"(,)" ETS_FEEDBACK
            R"(],"missingFeedbackKeys":["versionMessages.missingFeedback.latencyTracking",)"
            R"("versionMessages.missingFeedback.etsProgramming"],)"
            R"("essentialFeatures":["ets_programming"],)"
            R"("appVersion":"1.2","homeVersion":"0.1","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":0,"majorVersionMatch":false})"},
        InterfaceCase{
            "NewerProtocol", 2, "1.0",
            R"({"protocolMismatch":true,"essentialMissing":false,"newerHomeVersion":false,)"
            R"("warning":"","recommendation":"Update the app to match protocol version 2",)"
            R"("recommendationKey":"versionMessages.recommendation.updateAppProtocol",)"
            R"("recommendationParams":{"protocolVersion":"2"},)"
            R"("availableFeatures":null,"missingFeatures":null,"missingFeedback":null,)"
            R"("essentialFeatures":null,)"
            R"("appVersion":"1.2","homeVersion":"1.0","appProtocol":1,"homeProtocol":2,)"
            R"("appVersionMajor":1,"homeVersionMajor":1,"majorVersionMatch":true})"},
        InterfaceCase{
            "NegativeProtocol", -1, "0.1",
            R"({"protocolMismatch":true,"essentialMissing":false,"newerHomeVersion":false,)"
            R"("warning":"","recommendation":"Update the home system to match protocol version 1",)"
            R"("recommendationKey":"versionMessages.recommendation.updateHomeProtocol",)"
            R"("recommendationParams":{"protocolVersion":"1"},)"
            R"("availableFeatures":null,"missingFeatures":null,"missingFeedback":null,)"
            R"("essentialFeatures":null,)"
            R"("appVersion":"1.2","homeVersion":"0.1","appProtocol":1,"homeProtocol":-1,)"
            R"("appVersionMajor":1,"homeVersionMajor":0,"majorVersionMatch":false})"}),
    [](const testing::TestParamInfo<InterfaceCase>& param) { return param.param.name; });

// A handler with tables other than the built-in ones reaches the branches those tables never
// do: a missing optional feature only, and a major mismatch with nothing else to report.
VersionHandler CustomHandler() {
  // The third field marks a feature as essential: only knx_discovery is true, and it alone shows
  // up in essentialFeatures. The last two fields supply the missingFeedback text and key.
  std::vector<AppFeature> features = {
      {"knx_discovery", "KNX Device Discovery", true, "no discovery", "k.discovery"},
      {"latency_tracking", "Connection Latency Tracking", false, "no latency", "k.latency"}};
  // The 0.8 set includes "extra", which is not in the feature list, yet it still reaches
  // availableFeatures. The 3.0 set lets a newer major version match a table entry, so
  // newerHomeVersion stays false for it.
  std::map<std::string, FeatureSet> sets = {
      {"0.4", {{0, 4}, {{"knx_discovery", true}}}},
      {"0.8", {{0, 8}, {{"knx_discovery", true}, {"latency_tracking", true}, {"extra", true}}}},
      {"1.0", {{1, 0}, {{"knx_discovery", true}, {"latency_tracking", true}}}},
      {"3.0", {{3, 0}, {{"knx_discovery", true}, {"latency_tracking", true}}}}};
  // The first argument, 0.4, is also the lowest set key in the table above.
  return VersionHandler(HomeVersion{0, 4}, std::move(sets), std::move(features));
}

// Holds an already parsed version; String() supplies the homeVersion text placed in the JSON.
struct DetailsCase {
  const char* name;
  HomeVersion version;
  const char* json;
};

void PrintTo(const DetailsCase& c, std::ostream* os) {
  *os << c.name;
}

class CustomDetailsTest : public testing::TestWithParam<DetailsCase> {};

// Protocol is fixed at 1, so no row here can hit a protocol mismatch. appVersion stays 1.2 with
// the custom handler too, so the app side does not come from these tables.
TEST_P(CustomDetailsTest, WholeJSONText) {
  const VersionCompatibilityResult result =
      CustomHandler().GetVersionCompatibilityDetails(GetParam().version);
  EXPECT_EQ(VersionCompatibilityInterfaceJSON(result, GetParam().version.String(), 1).dump(),
            GetParam().json);
}

// Row 0.4 misses only the optional feature, so essentialMissing stays false, and the
// missing-features warning is chosen over the older-major one although 0 < 1. Row 0.8 misses
// nothing and falls through to the older-major warning. Row 3.0 gets the newer-major warning and
// the app update recommendation. Row 0.1 is below every set, so availableFeatures is null and both
// features are missing.
INSTANTIATE_TEST_SUITE_P(
    Table, CustomDetailsTest,
    testing::Values(
        DetailsCase{
            "OptionalMissingOlderMajor",
            {0, 4},
            R"({"protocolMismatch":false,"essentialMissing":false,"newerHomeVersion":false,)"
            R"("warning":"Some features may not be available due to home version 0.4",)"
            R"("warningKey":"versionMessages.warning.missingFeatures",)"
            R"("warningParams":{"homeVersion":"0.4"},)"
            R"("recommendation":"Consider updating the home system for full feature support",)"
            R"("recommendationKey":"versionMessages.recommendation.updateHomeFullSupport",)"
            R"("availableFeatures":["knx_discovery"],"missingFeatures":["latency_tracking"],)"
            R"("missingFeedback":["no latency"],"missingFeedbackKeys":["k.latency"],)"
            R"("essentialFeatures":null,"appVersion":"1.2","homeVersion":"0.4","appProtocol":1,)"
            R"("homeProtocol":1,"appVersionMajor":1,"homeVersionMajor":0,"majorVersionMatch":false})"},
        DetailsCase{
            "OlderMajorNothingMissing",
            {0, 8},
            R"({"protocolMismatch":false,"essentialMissing":false,"newerHomeVersion":false,)"
            R"("warning":"Home major version 0 is older than app major version 1. Some features )"
            R"(may not be available.","warningKey":"versionMessages.warning.homeMajorOlder",)"
            R"("warningParams":{"appMajor":"1","homeMajor":"0"},)"
            R"("recommendation":"Consider updating the home system for full feature support",)"
            R"("recommendationKey":"versionMessages.recommendation.updateHomeFullSupport",)"
            R"("availableFeatures":["knx_discovery","latency_tracking","extra"],)"
            R"("missingFeatures":null,"missingFeedback":null,"essentialFeatures":null,)"
            R"("appVersion":"1.2","homeVersion":"0.8","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":0,"majorVersionMatch":false})"},
        DetailsCase{
            "NewerMajorWithinTables",
            {3, 0},
            R"({"protocolMismatch":false,"essentialMissing":false,"newerHomeVersion":false,)"
            R"("warning":"Home major version 3 is newer than app major version 1. Undefined )"
            R"(behavior may occur.","warningKey":"versionMessages.warning.homeMajorNewer",)"
            R"("warningParams":{"appMajor":"1","homeMajor":"3"},"recommendation":)" UPDATE_APP
            R"(,"recommendationKey":"versionMessages.recommendation.updateAppLatest",)"
            R"("availableFeatures":["knx_discovery","latency_tracking"],)"
            R"("missingFeatures":null,"missingFeedback":null,"essentialFeatures":null,)"
            R"("appVersion":"1.2","homeVersion":"3.0","appProtocol":1,"homeProtocol":1,)"
            R"("appVersionMajor":1,"homeVersionMajor":3,"majorVersionMatch":false})"},
        DetailsCase{
            "NoSetApplies",
            {0, 1},
            R"({"protocolMismatch":false,"essentialMissing":true,"newerHomeVersion":false,)"
            R"("warning":"Essential features are missing in home version 0.1. Connection may fail.",)"
            R"("warningKey":"versionMessages.warning.essentialMissing",)"
            R"("warningParams":{"homeVersion":"0.1"},)"
            R"("recommendation":"Update the home system to support essential features before )"
            R"(connecting","recommendationKey":"versionMessages.recommendation.updateHomeEssential",)"
            R"("availableFeatures":null,"missingFeatures":["knx_discovery","latency_tracking"],)"
            R"("missingFeedback":["no discovery","no latency"],)"
            R"("missingFeedbackKeys":["k.discovery","k.latency"],)"
            R"("essentialFeatures":["knx_discovery"],"appVersion":"1.2","homeVersion":"0.1",)"
            R"("appProtocol":1,"homeProtocol":1,"appVersionMajor":1,"homeVersionMajor":0,)"
            R"("majorVersionMatch":false})"}),
    [](const testing::TestParamInfo<DetailsCase>& param) { return param.param.name; });

// A protocol mismatch leaves the feature verdict empty: EssentialMissing is false and no features
// are listed, even for 0.1, yet the major-version fields are still filled.
TEST(CheckVersionCompatibilityTest, ProtocolMismatchCarriesNoFeatureVerdict) {
  const VersionCompatibilityResult r = CheckVersionCompatibility(3, HomeVersion{0, 1});
  EXPECT_TRUE(r.ProtocolMismatch);
  EXPECT_FALSE(r.EssentialMissing);
  EXPECT_TRUE(r.Warning.empty());
  EXPECT_TRUE(r.AvailableFeatures.empty());
  EXPECT_TRUE(r.MissingFeatures.empty());
  EXPECT_EQ(r.AppVersionMajor, 1);
  EXPECT_EQ(r.HomeVersionMajor, 0);
  EXPECT_FALSE(r.MajorVersionMatch);
  // Here home protocol 0 gets a protocol recommendation, while the ProtocolZero row in the connect
  // check is refused as missing version information.
  EXPECT_EQ(CheckVersionCompatibility(0, HomeVersion{1, 0}).Recommendation,
            "Update the home system to match protocol version 1");
}

}  // namespace
}  // namespace controller
