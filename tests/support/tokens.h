#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/text.h"

namespace test_support {

// One part of a token as it travels: the text in base64url, without padding.
inline std::string TokenSegment(std::string_view text) {
  return common::Base64URLEncodeRaw(common::AsBytes(text));
}

// An unsigned token around payload: the program reads a token's claims and leaves its signature
// to the relay, so the tests' token servers sign nothing.
inline std::string UnsignedToken(const nlohmann::json& payload) {
  return TokenSegment(R"({"alg":"none"})") + "." + TokenSegment(payload.dump()) + ".";
}

}  // namespace test_support
