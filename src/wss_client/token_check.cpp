/*
 * Decides from a token's unverified payload whether its exp claim has passed. It logs at debug
 * level when the payload cannot be decoded and at warn level when the token has expired.
 */
#include "wss_client/token_check.h"

#include "common/jwt.h"

namespace wss_client {

bool TokenExpired(std::string_view token, const glog::Logger& log, common::Time now) {
  auto claims = common::jwt::DecodePayload(token);
  if (!claims) {
    log.Debug().Err(claims.error()).Msg("Failed to parse token for expiration check");
    return false;
  }
  const auto exp = claims->find("exp");
  // A missing or non-numeric exp returns true without logging anything.
  if (exp == claims->end() || !exp->is_number()) return true;
  const common::Time expiration = common::jwt::TimeFromUnixSeconds(exp->get<double>());
  if (!common::jwt::IsExpired(expiration, now)) return false;
  log.Warn()
      .Str("expiration", common::FormatRFC3339(expiration))
      .Msg("Token has expired, stopping reconnection attempts");
  return true;
}

}  // namespace wss_client
