// Connection tokens as they come from the token server, the page or another instance.

#include "controller/base/token_claims.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/jwt.h"
#include "fuzz_support.h"

// {"alg":"HS256","typ":"JWT"}
constexpr std::string_view kHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

namespace {

void CheckToken(std::string_view token) {
  const auto payload = common::jwt::DecodePayload(token);
  const auto claims = controller::extractClaims(token);
  const auto exported = controller::ExtractTokenClaims(token);
  fuzz::Require(claims.has_value() == payload.has_value());
  fuzz::Require(exported.has_value() == claims.has_value());
  if (!claims) {
    fuzz::Require(claims.error().Message().starts_with("parse token: "));
    return;
  }
  fuzz::Require(payload->is_object() && claims->RawClaims == *payload);
  fuzz::Require(exported->UserUUID == claims->UserUUID &&
                exported->Expiration == claims->Expiration);
  // Without a numeric "exp" a token is expired whatever the clock says.
  const auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number()) fuzz::Require(controller::IsExpired(*claims));
}

}  // namespace

// The input as a whole token, and, since mutations rarely keep base64 decodable, also as the
// payload of an otherwise well-formed token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckToken(text);
  CheckToken(std::string(kHeader) + "." + common::Base64URLEncodeRaw(common::ByteView(data, size)) +
             ".c2ln");
  return 0;
}
