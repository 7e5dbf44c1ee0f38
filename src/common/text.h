#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The default text of a list: "[a b c]".
template <typename Range>
std::string FormatList(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// Lower-case hexadecimal digits of bytes, two per byte.
std::string HexLower(ByteView bytes);

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace common
