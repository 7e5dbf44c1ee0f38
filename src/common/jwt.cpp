/*
 * Splits a compact token on its dots and decodes the header and claims segments from unpadded
 * base64url into JSON objects. The header's alg must be one of a fixed list of names; the
 * signature segment is never read. ParseObject handles both segments: it refuses nesting beyond
 * kMaxDepth and turns integers into doubles while parsing. TimeFromUnixSeconds turns a numeric
 * claim into a time point, clamped to the range the type holds.
 */
#include "common/jwt.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/base64.h"

namespace common::jwt {
namespace {

// Deeper JSON is refused: nothing legitimate nests this far, and it bounds recursion later.
constexpr int kMaxDepth = 64;

constexpr std::array<std::string_view, 14> kAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// The text carries the reason while ErrMalformed stays the cause, so Is(err, ErrMalformed) holds
// for every failure here.
Error Malformed(std::string_view why) {
  return Error(fmt::format("token is malformed: {}", why), ErrMalformed);
}

// Its own type, so the depth abort is not caught as an ordinary JSON parse error.
struct TooDeep {};

// Numbers of every kind become doubles, as a generic JSON reader of claims would give them.
Result<nlohmann::json> ParseObject(std::string_view segment, std::string_view what) {
  auto bytes = Base64URLDecodeRaw(segment);
  if (!bytes) return Fail(Malformed(fmt::format("could not base64 decode {}", what)));
  nlohmann::json value;
  try {
    value =
        nlohmann::json::parse(bytes->begin(), bytes->end(),
                              [](int depth, nlohmann::json::parse_event_t, nlohmann::json& parsed) {
                                if (depth > kMaxDepth) throw TooDeep{};
                                // Integers become doubles as each value is parsed, so a claim of
                                // 1700000000 reads back as 1.7e9.
                                if (parsed.is_number_integer() || parsed.is_number_unsigned()) {
                                  parsed = parsed.get<double>();
                                }
                                return true;
                              });
  } catch (const TooDeep&) {
    return Fail(Malformed(fmt::format("{} nests too deeply", what)));
  } catch (const nlohmann::json::exception&) {
    return Fail(Malformed(fmt::format("could not JSON decode {}", what)));
  }
  if (!value.is_object()) return Fail(Malformed(fmt::format("{} is not a JSON object", what)));
  return value;
}

}  // namespace

Result<nlohmann::json> DecodePayload(std::string_view token) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // "a.b.c" gives first 1 and second 3 with no further dot; "a.b" leaves second as npos and
  // "a.b.c.d" has a third dot, so both fail.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail(Malformed("token contains an invalid number of segments"));
  }
  auto header = ParseObject(token.substr(0, first), "header");
  if (!header) return Fail(header.error());
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return Fail(Malformed("signing method (alg) is unspecified"));
  }
  const auto& name = alg->get_ref<const std::string&>();
  if (std::find(kAlgorithms.begin(), kAlgorithms.end(), name) == kAlgorithms.end()) {
    return Fail(Malformed("signing method (alg) is unavailable"));
  }
  // The middle segment: for "a.b.c", substr(2, 1) is "b".
  return ParseObject(token.substr(first + 1, second - first - 1), "claims");
}

Time TimeFromUnixSeconds(double seconds) {
  using std::chrono::nanoseconds;
  if (std::isnan(seconds)) return kZeroTime;
  // The fraction is dropped toward zero, so -1.5 becomes -1 second.
  const double whole = std::trunc(seconds);
  // Beyond about ±292 years from 1970 a nanosecond time point overflows.
  constexpr double kLimit = 9.2e9;
  // 9.2e9 seconds is about 292 years, near the largest count of nanoseconds a signed 64-bit value
  // holds.
  if (whole >= kLimit) return Time::max();
  if (whole <= -kLimit) return Time::min() + nanoseconds(1);
  return Time(std::chrono::seconds(static_cast<std::int64_t>(whole)));
}

}  // namespace common::jwt
