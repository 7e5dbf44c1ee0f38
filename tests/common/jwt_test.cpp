#include "common/jwt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/base64.h"
#include "common/text.h"

namespace common::jwt {
namespace {

using namespace std::chrono;

std::string Segment(std::string_view json) {
  return Base64URLEncodeRaw(AsBytes(json));
}

std::string Token(std::string_view header, std::string_view payload,
                  std::string_view sig = "c2ln") {
  return Segment(header) + "." + Segment(payload) + "." + std::string(sig);
}

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

struct RejectCase {
  const char* name;
  std::string token;
  const char* message;  // the whole error text
};

class DecodeRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(DecodeRejectTest, FailsAsMalformed) {
  const auto payload = DecodePayload(GetParam().token);
  ASSERT_FALSE(payload) << payload->dump();
  EXPECT_TRUE(Is(payload.error(), ErrMalformed));
  EXPECT_EQ(payload.error().Message(), GetParam().message);
}

std::string Nested(int depth) {
  std::string json = R"({"a":)";
  for (int i = 0; i < depth; ++i) json += "[";
  json += "1";
  for (int i = 0; i < depth; ++i) json += "]";
  return json + "}";
}

const char* const kSegments = "token is malformed: token contains an invalid number of segments";

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRejectTest,
    testing::Values(RejectCase{"Empty", "", kSegments},
                    RejectCase{"TwoSegments", Segment(kHS256) + "." + Segment("{}"), kSegments},
                    RejectCase{"FourthDot", Token(kHS256, "{}") + ".", kSegments},
                    RejectCase{"OnlyDots", "...", kSegments},
                    RejectCase{"NoAlg", Token(R"({"typ":"JWT"})", "{}"),
                               "token is malformed: signing method (alg) is unspecified"},
                    RejectCase{"AlgNotText", Token(R"({"alg":256})", "{}"),
                               "token is malformed: signing method (alg) is unspecified"},
                    RejectCase{"AlgUnknown", Token(R"({"alg":"HS1"})", "{}"),
                               "token is malformed: signing method (alg) is unavailable"},
                    RejectCase{"AlgWrongCase", Token(R"({"alg":"hs256"})", "{}"),
                               "token is malformed: signing method (alg) is unavailable"},
                    RejectCase{"EmptyHeader", "." + Segment("{}") + ".",
                               "token is malformed: could not JSON decode header"},
                    RejectCase{"HeaderNotObject", Token(R"(["alg","HS256"])", "{}"),
                               "token is malformed: header is not a JSON object"},
                    // "{}" encodes to "e30"; with its padding it is no longer raw base64url.
                    RejectCase{"PaddedPayload", Segment(kHS256) + ".e30=.x",
                               "token is malformed: could not base64 decode claims"},
                    RejectCase{"PaddedHeader", Segment(kHS256) + "=." + Segment("{}") + ".x",
                               "token is malformed: could not base64 decode header"},
                    RejectCase{"StandardAlphabet", Segment(kHS256) + ".e+0.x",
                               "token is malformed: could not base64 decode claims"},
                    RejectCase{"Binary", std::string("\x01\xff.\x80\x00.", 6),
                               "token is malformed: could not base64 decode header"},
                    RejectCase{"PayloadNotObject", Token(kHS256, "[1,2]"),
                               "token is malformed: claims is not a JSON object"},
                    RejectCase{"PayloadNull", Token(kHS256, "null"),
                               "token is malformed: claims is not a JSON object"},
                    RejectCase{"PayloadTrailingText", Token(kHS256, "{} x"),
                               "token is malformed: could not JSON decode claims"},
                    RejectCase{"PayloadNotUTF8", Token(kHS256, "{\"a\":\"\xff\"}"),
                               "token is malformed: could not JSON decode claims"},
                    RejectCase{"NumberBeyondDouble", Token(kHS256, R"({"exp":1e400})"),
                               "token is malformed: could not JSON decode claims"},
                    RejectCase{"DeeplyNested", Token(kHS256, Nested(100000)),
                               "token is malformed: claims nests too deeply"}),
    [](const testing::TestParamInfo<RejectCase>& param) { return param.param.name; });

TEST(DecodePayloadTest, AlgNoneWithEmptySignatureDecodes) {
  const auto payload = DecodePayload(Token(R"({"alg":"none"})", R"({"sub":"x"})", ""));
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->at("sub"), "x");
}

TEST(DecodePayloadTest, EveryKnownAlgorithmDecodes) {
  for (const char* alg : {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384",
                          "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"}) {
    const std::string header = std::string(R"({"alg":")") + alg + R"("})";
    EXPECT_TRUE(DecodePayload(Token(header, "{}"))) << alg;
  }
}

TEST(DecodePayloadTest, SignatureIsNeverDecoded) {
  EXPECT_TRUE(DecodePayload(Token(kHS256, "{}", "not base64 at all!")));
}

TEST(DecodePayloadTest, EveryNumberIsADouble) {
  const auto payload = DecodePayload(Token(
      kHS256, R"({"i":3,"u":18446744073709551615,"n":-7,"f":1.5,"a":[1,{"b":2}],"big":1e300})"));
  ASSERT_TRUE(payload) << payload.error().Message();
  for (const char* key : {"i", "u", "n", "f", "big"}) {
    EXPECT_TRUE(payload->at(key).is_number_float()) << key;
  }
  EXPECT_TRUE(payload->at("a")[0].is_number_float());
  EXPECT_TRUE(payload->at("a")[1]["b"].is_number_float());
  EXPECT_DOUBLE_EQ(payload->at("i").get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(payload->at("big").get<double>(), 1e300);
}

TEST(DecodePayloadTest, KeepsEveryJSONKindAndModestNesting) {
  const std::string json =
      R"({"s":"t","b":true,"z":null,"o":{"p":{"q":"r"}},"e":"\u00e9\ud83d\ude00"})";
  const auto payload = DecodePayload(Token(kHS256, json));
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->at("s"), "t");
  EXPECT_EQ(payload->at("b"), true);
  EXPECT_TRUE(payload->at("z").is_null());
  EXPECT_EQ(payload->at("o")["p"]["q"], "r");
  EXPECT_EQ(payload->at("e"), "\u00e9\U0001F600");
  EXPECT_TRUE(DecodePayload(Token(kHS256, Nested(40))));
}

TEST(DecodePayloadTest, LargeTokenDecodes) {
  const std::string big(1 << 20, 'x');
  const auto payload = DecodePayload(Token(kHS256, R"({"pad":")" + big + R"("})"));
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->at("pad").get_ref<const std::string&>().size(), big.size());
}

struct SecondsCase {
  double seconds;
  std::int64_t unix;  // expected whole seconds since 1970
};

class TimeFromUnixSecondsTest : public testing::TestWithParam<SecondsCase> {};

TEST_P(TimeFromUnixSecondsTest, DropsFractionTowardZero) {
  const Time t = TimeFromUnixSeconds(GetParam().seconds);
  EXPECT_FALSE(IsZero(t));
  EXPECT_EQ(t.time_since_epoch(), seconds(GetParam().unix));
  EXPECT_EQ(UnixSeconds(t), GetParam().unix);
}

INSTANTIATE_TEST_SUITE_P(Table, TimeFromUnixSecondsTest,
                         testing::Values(SecondsCase{10.9, 10}, SecondsCase{-10.9, -10},
                                         SecondsCase{-0.5, 0}, SecondsCase{0, 0},
                                         SecondsCase{1767225600.999, 1767225600},
                                         SecondsCase{9.1e9, 9'100'000'000}));

TEST(TimeFromUnixSecondsTest, OutOfRangeClampsInsteadOfOverflowing) {
  EXPECT_EQ(TimeFromUnixSeconds(1e300), Time::max());
  EXPECT_EQ(TimeFromUnixSeconds(std::numeric_limits<double>::infinity()), Time::max());
  const Time far_past = TimeFromUnixSeconds(-1e300);
  EXPECT_FALSE(IsZero(far_past));
  EXPECT_LT(far_past, TimeFromUnixSeconds(-9e9));
  EXPECT_TRUE(IsZero(TimeFromUnixSeconds(std::nan(""))));
}

TEST(UnixSecondsTest, ZeroTimeIsYearOne) {
  EXPECT_EQ(UnixSeconds(kZeroTime), -62135596800);
  EXPECT_EQ(UnixSeconds(Time(milliseconds(-1500))), -2);
  EXPECT_EQ(UnixSeconds(Time(milliseconds(1500))), 1);
}

TEST(IsExpiredTest, LaterThanExpirationOnly) {
  const Time exp = sys_days{2030y / January / 1};
  EXPECT_FALSE(IsExpired(exp, exp));
  EXPECT_FALSE(IsExpired(exp, exp - 1ns));
  EXPECT_TRUE(IsExpired(exp, exp + 1ns));
  EXPECT_TRUE(IsExpired(kZeroTime, sys_days{1970y / January / 1}));
  EXPECT_TRUE(IsExpired(kZeroTime));
  EXPECT_FALSE(IsExpired(Time::max()));
}

}  // namespace
}  // namespace common::jwt
