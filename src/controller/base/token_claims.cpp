/*
 * Turns a token's decoded JSON payload into TokenClaims. extractClaims decodes the payload, then
 * fills each field from a path of member names through Find and the Fill helpers, which leave a
 * field at its default when the path is missing or holds another JSON type. Finally the whole
 * payload is kept as RawClaims. ExtractTokenClaims and IsExpired are thin entry points over it and
 * the JWT helpers.
 */
#include "controller/base/token_claims.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "common/jwt.h"

namespace controller {
namespace {

using nlohmann::json;

// The value at a path of member names, followed only through objects; nullptr when a step is
// missing or not an object.
const json* Find(const json& root, std::initializer_list<std::string_view> path) {
  const json* node = &root;
  // An empty path yields root itself; arrays are never stepped into, so a path through one gives
  // nullptr.
  for (const std::string_view name : path) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(name);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

void FillText(std::string& field, const json& root, std::initializer_list<std::string_view> path) {
  const json* value = Find(root, path);
  // A number or null at the path leaves field untouched rather than converted.
  if (value != nullptr && value->is_string()) field = value->get<std::string>();
}

void FillTime(common::Time& field, const json& root, std::string_view name) {
  const json* value = Find(root, {name});
  if (value != nullptr && value->is_number()) {
    // Integer and fractional numbers alike are read as a double before conversion; a timestamp
    // given as a string is ignored.
    field = common::jwt::TimeFromUnixSeconds(value->get<double>());
  }
}

// The fraction is dropped; values beyond the integer range clamp to its ends rather than
// being converted with undefined results.
std::int64_t TruncateToInt(double number) {
  // 9.2e18 lies just under the int64 maximum of about 9.223e18, so every value reaching the cast
  // fits: 3.9 gives 3, -3.9 gives -3, 1e19 gives the maximum.
  constexpr double kLimit = 9.2e18;
  if (number >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (number <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(number));
}

}  // namespace

common::Result<TokenClaims> extractClaims(std::string_view token) {
  auto payload = common::jwt::DecodePayload(token);
  // A payload that does not decode yields no claims at all, its error prefixed with "parse token".
  if (!payload) return common::Fail(common::Wrap(payload.error(), "parse token"));

  TokenClaims claims;
  const json& raw = *payload;
  FillText(claims.CallerIP, raw, {"callerIP"});
  FillText(claims.ConnectionType, raw, {"connectionType"});
  FillText(claims.DeviceUUID, raw, {"device", "DeviceUUID"});
  FillTime(claims.Expiration, raw, "exp");
  FillTime(claims.IssuedAt, raw, "iat");
  FillText(claims.RelayAPI, raw, {"relay", "API"});
  FillText(claims.Role, raw, {"role"});
  FillText(claims.UserUUID, raw, {"user", "UserUUID"});
  FillText(claims.ProjectName, raw, {"project", "Name"});
  FillText(claims.ProjectUUID, raw, {"project", "ProjectUUID"});
  FillText(claims.ProjectCountry, raw, {"project", "Country"});
  FillText(claims.DeviceToProjectUUID, raw, {"DeviceToProjectUUID"});
  FillText(claims.OrganizationUUID, raw, {"project", "Organization", "OrganizationUUID"});
  FillText(claims.UserEmail, raw, {"user", "Email"});
  FillText(claims.UserFirstName, raw, {"user", "FirstName"});
  FillText(claims.UserLastName, raw, {"user", "LastName"});
  FillText(claims.RelayCountry, raw, {"relay", "Country"});
  FillText(claims.RelayName, raw, {"relay", "RelayName"});

  DeviceInfo& device = claims.DeviceInfo;
  const json* protocol = Find(raw, {"device", "KNXRemoteAccessProtocolVersion"});
  if (protocol != nullptr && protocol->is_number()) {
    // A version given as 2.7 is stored as 2.
    device.HomeProtocol = TruncateToInt(protocol->get<double>());
  }
  FillText(device.HomeVersion, raw, {"device", "KNXRemoteAccessVersion"});
  FillText(device.DeviceVersion, raw, {"device", "DeviceVersion"});
  FillText(device.SerialNumber, raw, {"device", "SerialNumber"});
  FillText(device.ManufacturerConfigurationNumber, raw,
           {"device", "ManufacturerConfigurationNumber"});

  // Must come last: raw refers to the payload, and moving it out leaves nothing valid to read
  // through raw.
  claims.RawClaims = std::move(*payload);
  return claims;
}

common::Result<TokenClaims> ExtractTokenClaims(std::string_view token) {
  return extractClaims(token);
}

bool IsExpired(const TokenClaims& claims, common::Time now) {
  return common::jwt::IsExpired(claims.Expiration, now);
}

}  // namespace controller
