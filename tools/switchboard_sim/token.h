#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

// Connection tokens as the token server issues them and the relay checks them: HS256 JSON Web
// Tokens.
namespace switchboard_sim {

inline const common::Error ErrBadToken("invalid token");

// The simulated home and its people; fixed for one run, so that every token of the run names
// the same device.
struct HomeIdentity {
  std::string ProjectUUID;
  std::string ProjectName = "Simulated Home";
  std::string OrganizationUUID;
  std::string DeviceUUID;
  std::string SerialNumber;
  std::string DeviceToProjectUUID;
  std::string UserUUID;

  static HomeIdentity Random();
};

struct TokenSettings {
  std::string RelayAPI;  // ws:// or wss:// base URL of the relay, without "/ws"
  std::string Country;
  std::string RelayName;
  std::string DeviceVersion;
  std::int64_t DeviceProtocolVersion = 1;
  double LifetimeSeconds = 28800;
};

// Every claim the application reads, issued now for a caller at caller_ip.
nlohmann::json BuildClaims(const TokenSettings& settings, const HomeIdentity& home,
                           std::string_view caller_ip, common::Time now);

// header.payload.signature with {"alg":"HS256","typ":"JWT"}.
std::string SignHS256(const nlohmann::json& claims, std::string_view key);

// The claims of a token signed with key that has not expired at now; fails wrapping ErrBadToken.
common::Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key,
                                           common::Time now);

// The token of an "Authorization" header value: bare, or after "Bearer ".
std::string_view TokenFromAuthorization(std::string_view header);

// 32 random bytes.
std::string RandomKey();

// Six random decimal digits.
std::string RandomPIN();

}  // namespace switchboard_sim
