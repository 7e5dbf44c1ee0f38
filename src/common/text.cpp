/*
 * Formats bytes as lower-case hex and shortens long text for log lines.
 */
#include "common/text.h"

namespace common {

std::string HexLower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High nibble first: byte 0xA5 gives "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string Excerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // With max 4, "abcdefg" becomes "abcd... (7 bytes)".
  return fmt::format("{}... ({} bytes)", text.substr(0, max), text.size());
}

}  // namespace common
