#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

// Decode-only reader of compact JSON Web Tokens: the signature is never checked.
namespace common::jwt {

inline const Error ErrMalformed("token is malformed");

// The payload object of "header.payload.signature". Fails (wrapping ErrMalformed) unless there
// are exactly three segments, header and payload are unpadded base64url JSON objects, and the
// header's "alg" names a known signing algorithm. Numbers are read as doubles.
Result<nlohmann::json> DecodePayload(std::string_view token);

// Seconds since 1970 as a time point, the fraction dropped toward zero; values beyond what a
// time point holds are clamped to its range.
Time TimeFromUnixSeconds(double seconds);

// The expiry rule: expired when now is later than expiration. The zero time (no numeric "exp")
// is always expired.
inline bool IsExpired(Time expiration, Time now = Clock::now()) {
  return now > expiration;
}

}  // namespace common::jwt
