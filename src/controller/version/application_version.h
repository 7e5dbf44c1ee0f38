#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace controller {

// This application's version, reported to the interface and the relay, and the protocol it
// speaks with the home.
inline constexpr std::string_view kAppVersion = "1.2";
inline constexpr std::int64_t kAppProtocolVersion = 1;

struct AppVersionParts {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
};

// Major and minor of a "major.minor[.patch]" application version.
common::Result<AppVersionParts> ParseAppVersion(std::string_view text);

// As ParseAppVersion; a malformed text is a build fault, so it is logged at panic level and
// the process stops.
AppVersionParts ParseAppVersionOrPanic(std::string_view text);

// The parts of kAppVersion, parsed once.
std::int64_t AppMajorVersion();
std::int64_t AppMinorVersion();

}  // namespace controller
