#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace controller {

// The JSON bodies of the PIN exchange. The token server's request uses the key "PIN"; the local
// API's PIN request uses "pin". Decoding matches a key without regard to letter case (an exact
// match wins), ignores other keys, and reads a missing or null member as empty.

std::string EncodeTokenRequest(const std::string& pin);
std::string EncodePinRequest(const std::string& pin);

// The "token" of a token server's answer.
common::Result<std::string> DecodeTokenResponse(std::string_view body);
// The "pin" of a PIN request sent to the local API.
common::Result<std::string> DecodePinRequest(std::string_view body);

}  // namespace controller
