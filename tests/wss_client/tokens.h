#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/time_text.h"
#include "support/tokens.h"

namespace wss_client::testing {

// An unsigned-looking HS256 token around claims; the client never checks signatures.
inline std::string MakeToken(const nlohmann::json& claims) {
  return test_support::TokenSegment(R"({"alg":"HS256","typ":"JWT"})") + "." +
         test_support::TokenSegment(claims.dump()) + ".c2lnbmF0dXJl";
}

// A token that expires seconds from now (in the past when negative).
inline std::string TokenExpiringIn(std::int64_t seconds) {
  return MakeToken({{"exp", common::UnixSeconds(common::Clock::now()) + seconds}});
}

}  // namespace wss_client::testing
