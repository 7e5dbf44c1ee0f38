/*
 * Tests how claims are read from a token's payload. A helper builds header.payload.signature
 * tokens with a fixed signature, and extraction must fill each TokenClaims field from its exact
 * key and nesting. A field stays empty, zero or the zero time when its value has the wrong type.
 * The exp and iat times are whole seconds truncated toward zero and clamped to the Time range, and
 * IsExpired compares Expiration with a given or default now. RawClaims keeps the whole payload
 * with numbers as doubles, while malformed, random or too-deeply nested input must give errors
 * rather than crash.
 */
#include "controller/base/token_claims.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "common/jwt.h"
#include "common/time_text.h"
#include "support/tokens.h"

namespace controller {
namespace {

using nlohmann::json;
using namespace std::chrono;

using test_support::TokenSegment;

// The signature segment is a fixed text, and the tests expect extraction to succeed with it
// whatever alg the header names, so only header and payload content matter here.
std::string TokenFor(const json& payload, std::string_view alg = "HS256") {
  return TokenSegment(json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." +
         TokenSegment(payload.dump()) + ".c2lnbmF0dXJl";
}

// Every field extractClaims fills appears here under the key and nesting it is read from, e.g.
// OrganizationUUID inside project.Organization.
const json kFullPayload = {
    {"callerIP", "203.0.113.7"},
    {"connectionType", "remote"},
    {"exp", 1893456000},
    {"iat", 1767225600.75},
    {"role", "integrator"},
    {"DeviceToProjectUUID", "d2p-1"},
    {"relay", {{"API", "https://relay.tovra.invalid/eu"}, {"Country", "de"}, {"RelayName", "R1"}}},
    {"user",
     {{"UserUUID", "u-1"}, {"Email", "a@b.invalid"}, {"FirstName", "Ada"}, {"LastName", "Lo"}}},
    {"project",
     {{"Name", "Villa"},
      {"ProjectUUID", "p-1"},
      {"Country", "AT"},
      {"Organization", {{"OrganizationUUID", "o-1"}}}}},
    {"device",
     {{"DeviceUUID", "dev-1"},
      {"KNXRemoteAccessProtocolVersion", 1},
      {"KNXRemoteAccessVersion", "1.0.7"},
      {"DeviceVersion", "3.4"},
      {"SerialNumber", "SN9"},
      {"ManufacturerConfigurationNumber", "MCN5"}}}};

TEST(ExtractClaimsTest, FillsEveryFieldFromItsClaim) {
  const auto claims = extractClaims(TokenFor(kFullPayload));
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->CallerIP, "203.0.113.7");
  EXPECT_EQ(claims->ConnectionType, "remote");
  EXPECT_EQ(claims->DeviceUUID, "dev-1");
  EXPECT_EQ(common::UnixSeconds(claims->Expiration), 1893456000);
  // iat carries .75, yet IssuedAt is exactly whole seconds, so the fraction is dropped rather than
  // kept below the second.
  EXPECT_EQ(common::UnixSeconds(claims->IssuedAt), 1767225600);
  EXPECT_EQ(claims->IssuedAt.time_since_epoch(), seconds(1767225600));
  EXPECT_EQ(claims->RelayAPI, "https://relay.tovra.invalid/eu");
  EXPECT_EQ(claims->Role, "integrator");
  EXPECT_EQ(claims->UserUUID, "u-1");
  EXPECT_EQ(claims->ProjectName, "Villa");
  EXPECT_EQ(claims->ProjectUUID, "p-1");
  EXPECT_EQ(claims->ProjectCountry, "AT");
  EXPECT_EQ(claims->DeviceToProjectUUID, "d2p-1");
  EXPECT_EQ(claims->OrganizationUUID, "o-1");
  EXPECT_EQ(claims->UserEmail, "a@b.invalid");
  EXPECT_EQ(claims->UserFirstName, "Ada");
  EXPECT_EQ(claims->UserLastName, "Lo");
  EXPECT_EQ(claims->RelayCountry, "de");
  EXPECT_EQ(claims->RelayName, "R1");
  EXPECT_EQ(claims->DeviceInfo.HomeProtocol, 1);
  EXPECT_EQ(claims->DeviceInfo.HomeVersion, "1.0.7");
  EXPECT_EQ(claims->DeviceInfo.DeviceVersion, "3.4");
  EXPECT_EQ(claims->DeviceInfo.SerialNumber, "SN9");
  EXPECT_EQ(claims->DeviceInfo.ManufacturerConfigurationNumber, "MCN5");
  // RawClaims compares equal to the input payload even though its numbers are stored as doubles.
  EXPECT_EQ(claims->RawClaims, kFullPayload);
}

// Even a token whose alg is "none" and whose payload is empty decodes without error.
TEST(ExtractClaimsTest, EmptyPayloadLeavesEverythingEmptyAndExpired) {
  const auto claims = extractClaims(TokenFor(json::object(), "none"));
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_TRUE(claims->DeviceUUID.empty());
  EXPECT_TRUE(common::IsZero(claims->Expiration));
  EXPECT_TRUE(common::IsZero(claims->IssuedAt));
  // This is the seconds value the zero Time gives, since IsZero holds on the lines above;
  // kZeroSeconds below names it.
  EXPECT_EQ(common::UnixSeconds(claims->Expiration), -62135596800);
  EXPECT_EQ(claims->DeviceInfo.HomeProtocol, 0);
  // With no exp, Expiration is the zero time, so the claims count as expired against the default
  // now.
  EXPECT_TRUE(IsExpired(*claims));
  EXPECT_EQ(claims->RawClaims, json::object());
}

// One text field and the payload that should (or should not) fill it.
struct TextCase {
  // name is the case label, and field picks which TokenClaims text to check against expected.
  const char* name;
  json payload;
  std::function<std::string(const TokenClaims&)> field;
  const char* expected;
};

// Googletest prints parameters through PrintTo; printing only the name keeps it from dumping the
// payload and the std::function.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class TextFieldTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextFieldTest, FollowsValueRules) {
  const auto claims = extractClaims(TokenFor(GetParam().payload));
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(GetParam().field(*claims), GetParam().expected);
  // Even when a field stays empty, the payload must still come through whole in RawClaims.
  EXPECT_EQ(claims->RawClaims, GetParam().payload);
}

const auto kRelayAPI = [](const TokenClaims& c) { return c.RelayAPI; };
const auto kRelayCountry = [](const TokenClaims& c) { return c.RelayCountry; };
const auto kRelayName = [](const TokenClaims& c) { return c.RelayName; };
const auto kDeviceUUID = [](const TokenClaims& c) { return c.DeviceUUID; };
const auto kDeviceToProject = [](const TokenClaims& c) { return c.DeviceToProjectUUID; };
const auto kOrganization = [](const TokenClaims& c) { return c.OrganizationUUID; };
const auto kRole = [](const TokenClaims& c) { return c.Role; };
const auto kHomeVersion = [](const TokenClaims& c) { return c.DeviceInfo.HomeVersion; };

// The rows show that a wrong type (text relay, number, null, boolean, array) leaves the field
// empty, that flat or lower-case keys are not read, that DeviceToProjectUUID is read only at the
// top level, and that Organization must be an object holding OrganizationUUID.
INSTANTIATE_TEST_SUITE_P(
    Table, TextFieldTest,
    testing::Values(
        TextCase{"RelayAsTextLeavesAPIEmpty", {{"relay", "wss://r.invalid"}}, kRelayAPI, ""},
        TextCase{
            "RelayAsTextLeavesCountryEmpty", {{"relay", "wss://r.invalid"}}, kRelayCountry, ""},
        TextCase{"RelayAsTextLeavesNameEmpty", {{"relay", "wss://r.invalid"}}, kRelayName, ""},
        TextCase{"RelayAPINumber", {{"relay", {{"API", 5}}}}, kRelayAPI, ""},
        TextCase{"FlatRelayAPIIsNotRead", {{"relayAPI", "wss://flat.invalid"}}, kRelayAPI, ""},
        TextCase{"FlatDeviceUUIDIsNotRead", {{"deviceUUID", "flat"}}, kDeviceUUID, ""},
        TextCase{"DeviceAsArray", {{"device", json::array({"DeviceUUID"})}}, kDeviceUUID, ""},
        TextCase{"LowerCaseDeviceToProject", {{"deviceToProjectUUID", "x"}}, kDeviceToProject, ""},
        TextCase{"CapitalDeviceToProject", {{"DeviceToProjectUUID", "x"}}, kDeviceToProject, "x"},
        TextCase{"NestedDeviceToProjectIsNotRead",
                 {{"device", {{"DeviceToProjectUUID", "x"}}}},
                 kDeviceToProject,
                 ""},
        TextCase{"OrganizationAsText", {{"project", {{"Organization", "o-1"}}}}, kOrganization, ""},
        TextCase{"OrganizationNested",
                 {{"project", {{"Organization", {{"OrganizationUUID", "o-2"}}}}}},
                 kOrganization,
                 "o-2"},
        TextCase{"RoleNull", {{"role", nullptr}}, kRole, ""},
        TextCase{"RoleBoolean", {{"role", true}}, kRole, ""},
        TextCase{"RoleEmptyText", {{"role", ""}}, kRole, ""},
        TextCase{"RoleUnicode", {{"role", "Größe 😀"}}, kRole, "Größe 😀"},
        TextCase{"HomeVersionNumber",
                 {{"device", {{"KNXRemoteAccessVersion", 1.0}}}},
                 kHomeVersion,
                 ""}),
    [](const testing::TestParamInfo<TextCase>& param) { return param.param.name; });

// A numeric claim and the whole seconds (or integer) it should give.
struct NumberCase {
  // value is put under a numeric claim, and expected is the whole seconds or integer it should
  // give.
  const char* name;
  json value;
  std::int64_t expected;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.name;
}

class ExpirationTest : public testing::TestWithParam<NumberCase> {};

TEST_P(ExpirationTest, WholeSecondsOrZeroTime) {
  // The same value goes into both exp and iat, so one table checks both times.
  const auto claims =
      extractClaims(TokenFor({{"exp", GetParam().value}, {"iat", GetParam().value}}));
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(common::UnixSeconds(claims->Expiration), GetParam().expected);
  EXPECT_EQ(common::UnixSeconds(claims->IssuedAt), GetParam().expected);
}

// Seconds reported for the zero time, the result for any non-numeric time claim.
constexpr std::int64_t kZeroSeconds = -62135596800;

// 10.9 gives 10 and -10.9 gives -10, so fractions are truncated toward zero. Text, boolean, null
// and object give the zero time, and 1e300 clamps to Time::max instead of overflowing.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpirationTest,
    testing::Values(
        NumberCase{"Fraction", 10.9, 10}, NumberCase{"NegativeFraction", -10.9, -10},
        NumberCase{"Integer", 1767225600, 1767225600},
        NumberCase{"Text", "1767225600", kZeroSeconds}, NumberCase{"Boolean", true, kZeroSeconds},
        NumberCase{"Null", nullptr, kZeroSeconds}, NumberCase{"Object", {{"s", 1}}, kZeroSeconds},
        NumberCase{"HugeClampsToLatest", 1e300,
                   duration_cast<seconds>(common::Time::max().time_since_epoch()).count()}),
    [](const testing::TestParamInfo<NumberCase>& param) { return param.param.name; });

// Sets a fixed local zone to show that the fractional exp keeps no sub-second part once formatted
// with a +01:00 offset.
TEST(ExpirationTest, FractionalExpIsWholeSecondsInLocalTime) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  setenv("TZ", "CET-1", 1);
  tzset();
  const auto claims = extractClaims(TokenFor({{"exp", 10.9}}));
  const std::string text = claims ? common::FormatRFC3339Nano(claims->Expiration) : "";
  // TZ is restored before any assertion, because a failing ASSERT returns early and would
  // otherwise leave the process in the test zone.
  if (saved != nullptr) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(text, "1970-01-01T01:00:10+01:00");
}

// Fixes now so that expiry depends only on the exp in each payload.
TEST(ExpirationTest, ExpiryRuleOnClaims) {
  const common::Time now = sys_days{2026y / December / 15};
  const auto expired = [&](const json& payload) {
    const auto claims = extractClaims(TokenFor(payload));
    EXPECT_TRUE(claims);
    return claims && IsExpired(*claims, now);
  };
  // A numeric string counts as no exp, i.e. the zero time, so it is expired even though the same
  // number as a number (2100000000 below) is not.
  EXPECT_TRUE(expired({{"exp", "2100000000"}}));
  EXPECT_TRUE(expired(json::object()));
  // -1e300 clamps to the earliest time and is expired; 1e300 clamps to the latest and is not.
  EXPECT_TRUE(expired({{"exp", -1e300}}));
  EXPECT_TRUE(expired({{"exp", 1767225600}}));
  EXPECT_FALSE(expired({{"exp", 2100000000}}));
  EXPECT_FALSE(expired({{"exp", 1e300}}));
  const auto at_now =
      extractClaims(TokenFor({{"exp", duration_cast<seconds>(now.time_since_epoch()).count()}}));
  ASSERT_TRUE(at_now);
  // At exactly its expiration a token is still valid, and one nanosecond later it is expired, so
  // expiry needs now to be strictly after Expiration.
  EXPECT_FALSE(IsExpired(*at_now, now));
  EXPECT_TRUE(IsExpired(*at_now, now + 1ns));
}

class HomeProtocolTest : public testing::TestWithParam<NumberCase> {};

TEST_P(HomeProtocolTest, IntegerPartOfNumberOnly) {
  const auto claims =
      extractClaims(TokenFor({{"device", {{"KNXRemoteAccessProtocolVersion", GetParam().value}}}}));
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->DeviceInfo.HomeProtocol, GetParam().expected);
}

// Like the times, protocol values truncate toward zero (1.9 gives 1, -1.5 gives -1), non-numbers
// give 0, and values beyond int64 clamp to its max or min.
INSTANTIATE_TEST_SUITE_P(
    Table, HomeProtocolTest,
    testing::Values(NumberCase{"One", 1, 1}, NumberCase{"Fraction", 1.9, 1},
                    NumberCase{"Negative", -1.5, -1}, NumberCase{"Text", "1", 0},
                    NumberCase{"Null", nullptr, 0},
                    NumberCase{"Huge", 1e300, std::numeric_limits<std::int64_t>::max()},
                    NumberCase{"HugeNegative", -1e300, std::numeric_limits<std::int64_t>::min()}),
    [](const testing::TestParamInfo<NumberCase>& param) { return param.param.name; });

TEST(ExtractClaimsTest, RawClaimsKeepEveryKindWithNumbersAsDoubles) {
  const json payload = {{"n", 7},
                        {"f", 2.5},
                        {"b", false},
                        {"z", nullptr},
                        {"a", {1, "x"}},
                        {"relayAPI", "flat"},
                        {"o", {{"deep", {{"k", 3}}}}}};
  const auto claims = extractClaims(TokenFor(payload));
  ASSERT_TRUE(claims) << claims.error().Message();
  const json& raw = claims->RawClaims;
  // nlohmann json compares numbers by value across integer and float kinds, so equality holds
  // while the lines below check that integers, even in arrays and nested objects, became floats.
  EXPECT_EQ(raw, payload);
  EXPECT_TRUE(raw["n"].is_number_float());
  EXPECT_TRUE(raw["a"][0].is_number_float());
  EXPECT_TRUE(raw["o"]["deep"]["k"].is_number_float());
  // Keys that no field reads, such as the flat relayAPI, are still kept in RawClaims.
  EXPECT_EQ(raw["relayAPI"], "flat");
}

TEST(ExtractClaimsTest, UndecodableTokenIsParseTokenError) {
  const std::string good = TokenFor(kFullPayload);
  // The inputs are empty input, an extra empty segment, a missing signature segment, segments that
  // do not decode, raw bytes with a NUL (hence the explicit length) and a header without alg. All
  // must be malformed-token errors.
  for (const std::string& token :
       {std::string(), good + ".", good.substr(0, good.rfind('.')), std::string("a.b.c"),
        std::string("\0\xff\xfe.\x01.", 6),
        TokenSegment(R"({"typ":"JWT"})") + "." + TokenSegment("{}") + "."}) {
    const auto claims = extractClaims(token);
    ASSERT_FALSE(claims) << token;
    EXPECT_TRUE(common::Is(claims.error(), common::jwt::ErrMalformed));
    EXPECT_TRUE(claims.error().Message().starts_with("parse token: token is malformed: "))
        << claims.error().Message();
    const auto exported = ExtractTokenClaims(token);
    ASSERT_FALSE(exported);
    // The exported ExtractTokenClaims reports the very same message as extractClaims.
    EXPECT_EQ(exported.error().Message(), claims.error().Message());
  }
  // Five segments give the segment-count message as the detail after the common prefix.
  EXPECT_EQ(extractClaims(good + ".x").error().Message(),
            "parse token: token is malformed: token contains an invalid number of segments");
}

TEST(ExtractClaimsTest, ExportedFormReturnsTheSameClaims) {
  const auto a = extractClaims(TokenFor(kFullPayload));
  const auto b = ExtractTokenClaims(TokenFor(kFullPayload));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->RawClaims, b->RawClaims);
  EXPECT_EQ(a->DeviceUUID, b->DeviceUUID);
  EXPECT_EQ(a->Expiration, b->Expiration);
}

// Arbitrary bytes, alone or inside valid segments, come back as a value or an error.
TEST(ExtractClaimsTest, ArbitraryInputNeverCrashes) {
  // A fixed seed makes the random inputs the same on every run, so any failure can be reproduced.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 64);
  const std::string header = TokenSegment(R"({"alg":"none"})");
  int decoded = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string noise;
    for (int n = length(rng); n > 0; --n) noise.push_back(static_cast<char>(byte(rng)));
    // Each noise string is tried bare, as a whole payload, and as the value of device, so it
    // reaches both token splitting and JSON parsing.
    const std::string tokens[] = {noise, header + "." + TokenSegment(noise) + ".",
                                  header + "." + TokenSegment("{\"device\":" + noise + "}") + "."};
    for (const std::string& token : tokens) {
      const auto claims = extractClaims(token);
      if (claims) ++decoded;
    }
  }
  // Only well-formed JSON objects decode; random bytes almost never are.
  EXPECT_LT(decoded, 100);
}

TEST(ExtractClaimsTest, DeeplyNestedClaimIsRefused) {
  // 50000 nested arrays must be refused with a depth error rather than parsed, which keeps deep
  // input from exhausting the stack.
  std::string device(50000, '[');
  device += std::string(50000, ']');
  const auto claims = extractClaims(TokenSegment(R"({"alg":"none"})") + "." +
                                    TokenSegment("{\"device\":" + device + "}") + ".");
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error().Message(), "parse token: token is malformed: claims nests too deeply");
}

}  // namespace
}  // namespace controller
