/*
 * Tests how VersionHandler reads "major.minor[.patch]" text into a HomeVersion, orders versions,
 * and picks the feature set that applies to a version. It also covers the minimum-version and
 * essential-feature checks, the text wrappers that parse first and prefix their errors with the
 * failing step, and the application's own version parsing. Most cases are table-driven
 * parameterized tests. Each row type has a PrintTo overload, so a failing row is named by its
 * input text.
 */
#include "controller/version/version_handler.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/version/application_version.h"
#include "controller/version/version_queries.h"
#include "glog/writer.h"

namespace controller {
namespace {

// One parse row: the input, the major and minor expected when it parses, or the full error message
// when it does not.
struct ParseCase {
  const char* text;
  HomeVersion expected;
  const char* error;  // nullptr when the text parses
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter in
// failure output. Without it the row would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ParseHomeVersionTest : public testing::TestWithParam<ParseCase> {};

// A success row compares only major and minor. A trailing patch piece is accepted and ignored. A
// failure row checks the exact message and that the error is recognized as ErrInvalid.
TEST_P(ParseHomeVersionTest, ParsesOrNamesThePiece) {
  const auto v = NewVersionHandler().ParseHomeVersion(GetParam().text);
  if (GetParam().error == nullptr) {
    // gtest evaluates the streamed message only when the assertion fails, so error() is reached
    // only when v holds an error.
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Major, GetParam().expected.Major);
    EXPECT_EQ(v->Minor, GetParam().expected.Minor);
  } else {
    // Evaluated only on failure, that is, when v unexpectedly holds a version.
    ASSERT_FALSE(v) << v->String();
    EXPECT_EQ(v.error().Message(), GetParam().error);
    // Every expected message in the table ends in ": invalid". This also asserts that common::Is
    // matches the error against ErrInvalid.
    EXPECT_TRUE(common::Is(v.error(), ErrInvalid));
  }
}

// Fewer than two dot-separated pieces gives a format error that quotes the whole text. Otherwise
// major is parsed before minor as signed 64-bit integers, and the error names the first bad piece.
// A leading sign and leading zeros are accepted. Whitespace, empty pieces, prefixes, exponents and
// doubled signs are rejected. "9223372036854775807" is the largest accepted value, while
// "-9223372036854775809" is one below the range and fails as out of range.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseHomeVersionTest,
    testing::Values(
        ParseCase{"1.0", {1, 0}, nullptr}, ParseCase{"0.5", {0, 5}, nullptr},
        ParseCase{"1.0.7", {1, 0}, nullptr}, ParseCase{"1.0.anything.at.all", {1, 0}, nullptr},
        ParseCase{"+2.-3", {2, -3}, nullptr}, ParseCase{"007.010", {7, 10}, nullptr},
        ParseCase{"9223372036854775807.0", {9223372036854775807, 0}, nullptr},
        ParseCase{"1", {}, "version format: 1. Expected format: major.minor[.patch]: invalid"},
        ParseCase{"", {}, "version format: . Expected format: major.minor[.patch]: invalid"},
        ParseCase{" 1.0", {}, "major version: parsing \" 1\": invalid syntax: invalid"},
        ParseCase{"1.0 ", {}, "minor version: parsing \"0 \": invalid syntax: invalid"},
        ParseCase{"1.x", {}, "minor version: parsing \"x\": invalid syntax: invalid"},
        ParseCase{"1.", {}, "minor version: parsing \"\": invalid syntax: invalid"},
        ParseCase{".1", {}, "major version: parsing \"\": invalid syntax: invalid"},
        ParseCase{"1..0", {}, "minor version: parsing \"\": invalid syntax: invalid"},
        ParseCase{"+-1.0", {}, "major version: parsing \"+-1\": invalid syntax: invalid"},
        ParseCase{"v1.0", {}, "major version: parsing \"v1\": invalid syntax: invalid"},
        ParseCase{"1.5e2", {}, "minor version: parsing \"5e2\": invalid syntax: invalid"},
        ParseCase{"99999999999999999999.0",
                  {},
                  "major version: parsing \"99999999999999999999\": value out of range: invalid"},
        ParseCase{"1.-9223372036854775809",
                  {},
                  "minor version: parsing \"-9223372036854775809\": value out of range: invalid"}));

TEST(HomeVersionTest, CompareMajorFirstThenMinor) {
  const HomeVersion v02{0, 2}, v10{1, 0}, v19{1, 9}, v20{2, 0};
  EXPECT_EQ(v10.Compare(v10), 0);
  EXPECT_EQ(v02.Compare(v10), -1);
  EXPECT_EQ(v10.Compare(v02), 1);
  EXPECT_EQ(v19.Compare(v20), -1);
  EXPECT_EQ(v20.Compare(v19), 1);
  EXPECT_EQ(v10.Compare(v19), -1);
  EXPECT_TRUE(v10.IsCompatibleWith(v02));
  EXPECT_TRUE(v02.IsCompatibleWith(v02));
  EXPECT_FALSE((HomeVersion{0, 1}).IsCompatibleWith(v02));
  EXPECT_FALSE(v19.IsCompatibleWith(v20));
  EXPECT_EQ(v10.String(), "1.0");
  EXPECT_EQ((HomeVersion{-1, 12}).String(), "-1.12");
}

// A version to look up and the String() of the set expected to apply to it.
struct FeatureSetCase {
  HomeVersion version;
  const char* applies;  // version of the applicable set, nullptr for none
};

void PrintTo(const FeatureSetCase& c, std::ostream* os) {
  *os << c.version.String();
}

class FeatureSetTest : public testing::TestWithParam<FeatureSetCase> {};

// The rows show sets at 0.1, 0.2 and 1.0. A version gets the set with its exact version, or else
// the highest one below it: 0.5 and 0.99 get 0.2, and 3.7 gets 1.0. Versions below 0.1, such as
// 0.0 and -1.5, get nullptr, an empty feature map and no supported feature.
TEST_P(FeatureSetTest, ExactOrHighestNotAbove) {
  const VersionHandler handler = NewVersionHandler();
  const FeatureSet* set = handler.GetFeatureSet(GetParam().version);
  if (GetParam().applies == nullptr) {
    EXPECT_EQ(set, nullptr);
    EXPECT_TRUE(handler.GetSupportedFeatures(GetParam().version).empty());
    EXPECT_FALSE(handler.IsFeatureSupported(GetParam().version, "knx_discovery"));
  } else {
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->Version.String(), GetParam().applies);
    // GetSupportedFeatures returns the chosen set's own map.
    EXPECT_EQ(handler.GetSupportedFeatures(GetParam().version), set->SupportedFeatures);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FeatureSetTest,
    testing::Values(FeatureSetCase{{0, 1}, "0.1"}, FeatureSetCase{{0, 2}, "0.2"},
                    FeatureSetCase{{0, 5}, "0.2"}, FeatureSetCase{{0, 99}, "0.2"},
                    FeatureSetCase{{1, 0}, "1.0"}, FeatureSetCase{{3, 7}, "1.0"},
                    FeatureSetCase{{0, 0}, nullptr}, FeatureSetCase{{-1, 5}, nullptr}));

// knx_discovery is present from 0.1, latency_tracking from 0.2 (reached here through 0.5), and
// ets_programming only from 1.0. HasFeature is true only for a key that is present and mapped to
// true, so "a", stored as false, reports false just like the absent "c".
TEST(FeatureSetTest, SupportByVersion) {
  const VersionHandler handler = NewVersionHandler();
  EXPECT_TRUE(handler.IsFeatureSupported({0, 1}, "knx_discovery"));
  EXPECT_FALSE(handler.IsFeatureSupported({0, 1}, "latency_tracking"));
  EXPECT_TRUE(handler.IsFeatureSupported({0, 5}, "latency_tracking"));
  EXPECT_FALSE(handler.IsFeatureSupported({0, 5}, "ets_programming"));
  EXPECT_TRUE(handler.IsFeatureSupported({1, 0}, "ets_programming"));
  EXPECT_FALSE(handler.IsFeatureSupported({1, 0}, "unknown"));
  const FeatureSet off{{1, 0}, {{"a", false}, {"b", true}}};
  EXPECT_FALSE(off.HasFeature("a"));
  EXPECT_TRUE(off.HasFeature("b"));
  EXPECT_FALSE(off.HasFeature("c"));
}

// The minimum is 0.2. CheckCompatibility passes at or above it and otherwise names both versions.
// CheckEssentialFeatures lists the display names of the missing essential features, space-joined
// inside brackets. 1.1 passes through the 1.0 set. 0.0 has no set at all, so both features are
// reported missing.
TEST(VersionHandlerTest, MinimumAndEssentialChecks) {
  const VersionHandler handler = NewVersionHandler();
  EXPECT_EQ(handler.MinHomeVersion().String(), "0.2");
  EXPECT_TRUE(handler.CheckCompatibility({0, 2}));
  EXPECT_TRUE(handler.CheckCompatibility({5, 0}));
  const auto low = handler.CheckCompatibility({0, 1});
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(),
            "home version 0.1 is not supported. Minimum required version: 0.2: invalid");
  EXPECT_TRUE(common::Is(low.error(), ErrInvalid));

  EXPECT_TRUE(handler.CheckEssentialFeatures({1, 0}));
  EXPECT_TRUE(handler.CheckEssentialFeatures({1, 1}));
  const auto some = handler.CheckEssentialFeatures({0, 2});
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().Message(),
            "essential features are missing from home version 0.2: [ETS Programming Support]: "
            "invalid");
  const auto all = handler.CheckEssentialFeatures({0, 0});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(),
            "essential features are missing from home version 0.0: [KNX Device Discovery ETS "
            "Programming Support]: invalid");
}

// An input text and the full message expected from validation, or nullptr when it is valid.
struct ValidateCase {
  const char* text;
  const char* error;  // nullptr when valid
};

void PrintTo(const ValidateCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ValidateHomeVersionTest : public testing::TestWithParam<ValidateCase> {};

// The member and the free ValidateHomeVersion must give identical results. The steps run parse,
// then compatibility, then essential features. Only the first failure is returned, prefixed by its
// step name: "0.1" stops at compatibility even though it also lacks ets_programming.
TEST_P(ValidateHomeVersionTest, FirstFailureAnnotatedWithItsStep) {
  const VersionHandler handler = NewVersionHandler();
  const auto v = handler.ValidateHomeVersion(GetParam().text);
  const auto status = ValidateHomeVersion(handler, GetParam().text);
  if (GetParam().error == nullptr) {
    // Evaluated only on failure, when v holds an error.
    EXPECT_TRUE(v) << v.error().Message();
    EXPECT_TRUE(status);
    return;
  }
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), GetParam().error);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidateHomeVersionTest,
    testing::Values(ValidateCase{"1.0", nullptr}, ValidateCase{"2.5.1", nullptr},
                    ValidateCase{"1",
                                 "parse home version: version format: 1. Expected format: "
                                 "major.minor[.patch]: invalid"},
                    ValidateCase{"0.1",
                                 "check compatibility: home version 0.1 is not supported. Minimum "
                                 "required version: 0.2: invalid"},
                    ValidateCase{
                        "0.2",
                        "check essential features: essential features are missing from home "
                        "version 0.2: [ETS Programming Support]: invalid"}));

// The essential keys come back in the order knx_discovery, ets_programming, and latency_tracking
// is the only optional one. The supported versions are the set versions as ascending strings.
// IsHomeVersionNewer is true only strictly above 1.0, so 1.0 and 0.99 are false.
TEST(VersionHandlerTest, TableQueries) {
  const VersionHandler handler = NewVersionHandler();
  std::vector<std::string> keys;
  for (const AppFeature& f : handler.GetEssentialFeatures()) keys.push_back(f.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"knx_discovery", "ets_programming"}));
  keys.clear();
  for (const AppFeature& f : handler.GetOptionalFeatures()) keys.push_back(f.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"latency_tracking"}));
  EXPECT_EQ(handler.GetOptionalFeatures()[0].Name, "Connection Latency Tracking");
  EXPECT_EQ(handler.GetHighestSupportedVersion().String(), "1.0");
  EXPECT_EQ(GetMinimumHomeVersion(handler), "0.2");
  EXPECT_EQ(GetHighestSupportedHomeVersion(handler), "1.0");
  EXPECT_EQ(GetSupportedHomeVersions(handler), (std::vector<std::string>{"0.1", "0.2", "1.0"}));
  EXPECT_FALSE(handler.IsHomeVersionNewer({1, 0}));
  EXPECT_TRUE(handler.IsHomeVersionNewer({1, 1}));
  EXPECT_TRUE(handler.IsHomeVersionNewer({2, 0}));
  EXPECT_FALSE(handler.IsHomeVersionNewer({0, 99}));
}

// Each text overload parses, then delegates to the handler. "0.5" yields the 0.2 set's map.
// GetMissingFeatureFeedback gives one user-facing sentence per missing feature: two for 0.1 and
// none for 1.0. On a parse failure every overload returns the same "parse home version: " message.
TEST(VersionQueriesTest, TextOperationsParseFirst) {
  const VersionHandler handler = NewVersionHandler();
  const auto features = GetSupportedFeatures(handler, "0.5");
  ASSERT_TRUE(features);
  EXPECT_EQ(*features, (FeatureMap{{"knx_discovery", true}, {"latency_tracking", true}}));
  EXPECT_EQ(IsFeatureSupported(handler, "0.5", "ets_programming"), false);
  EXPECT_EQ(IsFeatureSupported(handler, "1.0.3", "ets_programming"), true);
  EXPECT_EQ(IsHomeVersionNewer(handler, "1.1"), true);
  EXPECT_EQ(IsHomeVersionNewer(handler, "1.0"), false);
  EXPECT_TRUE(CheckEssentialFeatures(handler, "1.0"));
  EXPECT_EQ(CheckEssentialFeatures(handler, "0.2").error().Message(),
            "essential features are missing from home version 0.2: [ETS Programming Support]: "
            "invalid");
  const auto feedback = GetMissingFeatureFeedback(handler, "0.1");
  ASSERT_TRUE(feedback);
  EXPECT_EQ(*feedback,
            (std::vector<std::string>{"Latency tracking is not available. Connection quality "
                                      "monitoring will be limited.",
                                      "ETS programming support is not available. You won't be "
                                      "able to program KNX devices through ETS."}));
  EXPECT_EQ(GetMissingFeatureFeedback(handler, "1.0")->size(), 0u);

  const std::string parse_error =
      "parse home version: minor version: parsing \"x\": invalid syntax: invalid";
  EXPECT_EQ(GetSupportedFeatures(handler, "1.x").error().Message(), parse_error);
  EXPECT_EQ(IsFeatureSupported(handler, "1.x", "knx_discovery").error().Message(), parse_error);
  EXPECT_EQ(CheckEssentialFeatures(handler, "1.x").error().Message(), parse_error);
  EXPECT_EQ(GetMissingFeatureFeedback(handler, "1.x").error().Message(), parse_error);
  EXPECT_EQ(IsHomeVersionNewer(handler, "1.x").error().Message(), parse_error);
}

// error is the top-level message; cause is the wrapped parse error's message, or nullptr when
// nothing is wrapped.
struct AppVersionCase {
  const char* text;
  AppVersionParts expected;
  const char* error;
  const char* cause;
};

void PrintTo(const AppVersionCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ParseAppVersionTest : public testing::TestWithParam<AppVersionCase> {};

// Unlike home-version parsing, these messages carry no ": invalid" suffix. The number parse error
// is kept as a separate Cause rather than folded into the message. The format error for "1" has no
// cause.
TEST_P(ParseAppVersionTest, MajorAndMinorOrStartUpError) {
  const auto parts = ParseAppVersion(GetParam().text);
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(parts) << parts.error().Message();
    EXPECT_EQ(parts->Major, GetParam().expected.Major);
    EXPECT_EQ(parts->Minor, GetParam().expected.Minor);
    return;
  }
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().Message(), GetParam().error);
  if (GetParam().cause == nullptr) {
    EXPECT_EQ(parts.error().Cause(), nullptr);
  } else {
    ASSERT_NE(parts.error().Cause(), nullptr);
    EXPECT_EQ(parts.error().Cause()->Message(), GetParam().cause);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAppVersionTest,
    testing::Values(AppVersionCase{"1.2", {1, 2}, nullptr, nullptr},
                    AppVersionCase{"3.14.15", {3, 14}, nullptr, nullptr},
                    AppVersionCase{"1",
                                   {},
                                   "Invalid application version format: 1. Expected format: "
                                   "major.minor[.patch]",
                                   nullptr},
                    AppVersionCase{"x.2",
                                   {},
                                   "Failed to parse application version major",
                                   "parsing \"x\": invalid syntax"},
                    AppVersionCase{"1.y",
                                   {},
                                   "Failed to parse application version minor",
                                   "parsing \"y\": invalid syntax"}));

// The built-in version "1.2" reports major 1 and minor 2 through the accessors.
TEST(ParseAppVersionTest, BuiltInVersionIsOneTwo) {
  EXPECT_EQ(kAppVersion, "1.2");
  EXPECT_EQ(kAppProtocolVersion, 1);
  EXPECT_EQ(AppMajorVersion(), 1);
  EXPECT_EQ(AppMinorVersion(), 2);
}

// The lambda runs in the death-test child. It first points the log at stderr, so the panic line
// reaches the stream EXPECT_DEATH matches. For "1.b", the cause appears as an escaped "error"
// member ahead of the message.
TEST(ParseAppVersionDeathTest, MalformedVersionStopsTheProgram) {
  const auto run = [](const char* text) {
    Log().SetOutput(glog::StderrWriter());
    ParseAppVersionOrPanic(text);
  };
  EXPECT_DEATH(run("12"), R"("level":"panic".*Invalid application version format: 12\.)");
  EXPECT_DEATH(
      run("1.b"),
      R"("level":"panic".*"error":"parsing \\"b\\": invalid syntax".*Failed to parse application version minor)");
}

}  // namespace
}  // namespace controller
