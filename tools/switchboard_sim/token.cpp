/*
 * Issues and checks the simulator's HS256 JSON Web Tokens with OpenSSL's HMAC. BuildClaims
 * assembles claims from the run's fixed HomeIdentity and the token settings, and SignHS256 signs
 * them. VerifyHS256 takes a presented token, as TokenFromAuthorization cuts it from a header, back
 * to its claims. RandomKey and RandomPIN draw from OpenSSL's random generator and throw when it
 * fails.
 */
#include "switchboard_sim/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <stdexcept>

#include "common/base64.h"
#include "common/jwt.h"
#include "common/uuid.h"

namespace switchboard_sim {
namespace {

using nlohmann::json;

// Returns the raw digest as bytes (32 for SHA-256), not hex. A failing HMAC call throws.
std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &size);
  if (ok == nullptr) throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// One JWT segment: the compact JSON text in base64url without padding.
std::string Segment(const json& value) {
  return common::Base64URLEncodeRaw(common::AsBytes(value.dump()));
}

// Every rejection wraps ErrBadToken, so callers can test for that one error.
common::Error Bad(std::string_view why) {
  return common::Wrap(ErrBadToken, why);
}

}  // namespace

HomeIdentity HomeIdentity::Random() {
  HomeIdentity home;
  home.ProjectUUID = common::NewUUIDv4();
  home.OrganizationUUID = common::NewUUIDv4();
  home.DeviceUUID = common::NewUUIDv4();
  home.DeviceToProjectUUID = common::NewUUIDv4();
  home.UserUUID = common::NewUUIDv4();
  // The serial is "SIM-" plus the first eight characters of the device UUID.
  home.SerialNumber = "SIM-" + home.DeviceUUID.substr(0, 8);
  return home;
}

json BuildClaims(const TokenSettings& settings, const HomeIdentity& home,
                 std::string_view caller_ip, common::Time now) {
  const auto issued = common::UnixSeconds(now);
  // The lifetime is cut to whole seconds: at 1000 with 28800.9 seconds, iat is 1000 and exp is
  // 29800. A negative lifetime puts exp before iat.
  const auto expires = issued + static_cast<std::int64_t>(settings.LifetimeSeconds);
  return json{
      {"relay",
       {{"API", settings.RelayAPI},
        {"Country", settings.Country},
        {"RelayName", settings.RelayName}}},
      {"project",
       {{"ProjectUUID", home.ProjectUUID},
        {"Name", home.ProjectName},
        {"Country", settings.Country},
        {"Organization", {{"OrganizationUUID", home.OrganizationUUID}}}}},
      {"device",
       {{"DeviceUUID", home.DeviceUUID},
        {"KNXRemoteAccessProtocolVersion", settings.DeviceProtocolVersion},
        {"KNXRemoteAccessVersion", settings.DeviceVersion},
        {"DeviceVersion", "switchboard-sim"},
        {"SerialNumber", home.SerialNumber},
        {"ManufacturerConfigurationNumber", "SIM-0001"}}},
      {"user",
       {{"UserUUID", home.UserUUID},
        {"Email", "integrator@tovra.invalid"},
        {"FirstName", "Sim"},
        {"LastName", "Integrator"}}},
      {"DeviceToProjectUUID", home.DeviceToProjectUUID},
      {"role", "integrator"},
      {"connectionType", "remote-access"},
      {"callerIP", caller_ip},
      {"iat", issued},
      {"exp", expires},
  };
}

std::string SignHS256(const json& claims, std::string_view key) {
  const std::string signing_input =
      Segment(json{{"alg", "HS256"}, {"typ", "JWT"}}) + "." + Segment(claims);
  return signing_input + "." +
         common::Base64URLEncodeRaw(common::AsBytes(HMACSHA256(key, signing_input)));
}

common::Result<json> VerifyHS256(std::string_view token, std::string_view key, common::Time now) {
  // Only the first and last dot are used. "a.b" has one dot that is both, and it is rejected.
  const auto last_dot = token.rfind('.');
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos || last_dot == first_dot) {
    return common::Fail(Bad("not three segments"));
  }
  const auto header = common::Base64URLDecodeRaw(token.substr(0, first_dot));
  if (!header) return common::Fail(Bad("header is not base64url"));
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
  // that case gets the same rejection. Requiring alg HS256 also turns away tokens such as alg
  // "none".
  const json header_json = json::parse(common::AsText(*header), nullptr, false);
  if (!header_json.is_object() || header_json.value("alg", "") != "HS256") {
    return common::Fail(Bad("not an HS256 token"));
  }
  const auto signature = common::Base64URLDecodeRaw(token.substr(last_dot + 1));
  // The signature covers everything before the last dot. The size check comes first because
  // CRYPTO_memcmp compares a fixed count of bytes, in time that does not depend on their content.
  const std::string expected = HMACSHA256(key, token.substr(0, last_dot));
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return common::Fail(Bad("bad signature"));
  }
  // Claims are read only after the signature has matched.
  auto claims = common::jwt::DecodePayload(token);
  if (!claims) return common::Fail(common::Wrap(ErrBadToken, claims.error().Message()));
  const auto exp = claims->find("exp");
  // A token without a numeric exp counts as expired.
  if (exp == claims->end() || !exp->is_number() ||
      common::jwt::IsExpired(common::jwt::TimeFromUnixSeconds(exp->get<double>()), now)) {
    return common::Fail(Bad("expired"));
  }
  return std::move(*claims);
}

// The prefix is matched without regard to case, then spaces are trimmed from both ends: "bearer
// abc " gives "abc". A value shorter than seven characters, such as "Bearer", is only trimmed.
std::string_view TokenFromAuthorization(std::string_view header) {
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() >= kBearer.size()) {
    std::string prefix(header.substr(0, kBearer.size()));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix == "bearer ") header.remove_prefix(kBearer.size());
  }
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return header;
}

std::string RandomKey() {
  // Any byte value, NUL included, can occur, so the key is kept with its length rather than as C
  // text.
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes for the signing key");
  }
  return key;
}

std::string RandomPIN() {
  std::array<unsigned char, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the PIN");
  }
  // The four bytes form a big-endian number, which is reduced below a million and zero-padded:
  // 0x00000AB0 is 2736 and gives "002736".
  const std::uint32_t value = (std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                               std::uint32_t{bytes[2]} << 8 | bytes[3]) %
                              1000000;
  return fmt::format("{:06}", value);
}

}  // namespace switchboard_sim
