#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

namespace controller {

// What the home reports about itself under the token's "device" claim.
struct DeviceInfo {
  std::int64_t HomeProtocol = 0;  // "KNXRemoteAccessProtocolVersion"
  std::string HomeVersion;        // "KNXRemoteAccessVersion"
  std::string DeviceVersion;
  std::string SerialNumber;
  std::string ManufacturerConfigurationNumber;
};

// The claims of a connection token. Missing or mistyped claims leave fields empty or zero.
struct TokenClaims {
  std::string CallerIP;
  std::string ConnectionType;
  std::string DeviceUUID;
  common::Time Expiration = common::kZeroTime;
  common::Time IssuedAt = common::kZeroTime;
  std::string RelayAPI;
  std::string Role;
  std::string UserUUID;
  std::string ProjectName;
  std::string ProjectUUID;
  std::string ProjectCountry;
  std::string DeviceToProjectUUID;
  std::string OrganizationUUID;
  std::string UserEmail;
  std::string UserFirstName;
  std::string UserLastName;
  std::string RelayCountry;
  std::string RelayName;
  controller::DeviceInfo DeviceInfo;
  // Every top-level claim as decoded (an object; numbers are doubles).
  nlohmann::json RawClaims = nlohmann::json::object();
};

// Decodes a token without verifying its signature and fills the claims. The only failure is a
// token that cannot be decoded: "parse token: ...". Safe from any thread.
common::Result<TokenClaims> extractClaims(std::string_view token);

// The exported form of extractClaims.
common::Result<TokenClaims> ExtractTokenClaims(std::string_view token);

// The expiry rule every check uses: expired when now is later than Expiration, so a token
// without a numeric "exp" is always expired.
bool IsExpired(const TokenClaims& claims, common::Time now = common::Clock::now());

}  // namespace controller
