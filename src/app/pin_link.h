#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace app {

// The URL scheme the desktop entry registers; a link reads
// "tovra-remote-access://connect?pin=123456".
inline constexpr std::string_view kPINLinkScheme = "tovra-remote-access";
inline constexpr std::size_t kMaxPINLength = 64;

// True when arg has the form "scheme:..." of a URL (any scheme), so that it is judged as a link
// rather than reported as an unknown argument.
bool LooksLikeLink(std::string_view arg);

// The PIN of a PIN link. Errors say what is wrong without repeating the PIN.
common::Result<std::string> ParsePINLink(std::string_view link);

}  // namespace app
