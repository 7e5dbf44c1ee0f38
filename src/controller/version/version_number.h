#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace controller {

// The pieces of a version text between its points ("1.0." gives "1", "0" and "").
std::vector<std::string_view> SplitAtPoints(std::string_view text);

// A decimal integer with an optional sign and nothing else (no spaces); the error reads
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
common::Result<std::int64_t> ParseVersionNumber(std::string_view text);

}  // namespace controller
