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

// What a log line quotes of a peer's frame: the frame itself up to max bytes, else its first
// max bytes and its length ("<first bytes>... (70000 bytes)"), so that a peer cannot make one
// line as large as what it sends.
constexpr std::size_t kQuoteLimit = 256;
std::string Excerpt(std::string_view text, std::size_t max = kQuoteLimit);

}  // namespace common
