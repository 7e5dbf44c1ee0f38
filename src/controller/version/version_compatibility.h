#pragma once

#include <cstdint>

#include "common/error.h"
#include "controller/base/token_claims.h"
#include "controller/version/home_version.h"
#include "controller/version/version_compatibility_result.h"
#include "controller/version/version_handler.h"

namespace controller {

// The verdict for a home speaking homeProtocol at version v: the version details when the
// protocol is this application's, otherwise a protocol mismatch with what to update.
VersionCompatibilityResult CheckVersionCompatibility(std::int64_t homeProtocol,
                                                     const HomeVersion& v);

// The check made when connecting: fails when the token carries no home version, when the
// protocol differs, when the version is below the minimum or lacks essential features; logs
// the verdict and any warnings on the package logger.
common::Status checkVersionCompatibility(const VersionHandler& handler, const TokenClaims& claims);

}  // namespace controller
