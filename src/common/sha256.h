/*
 * Declares a one-shot SHA-256 over text, returning a 32-byte digest.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace common {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

}  // namespace common
