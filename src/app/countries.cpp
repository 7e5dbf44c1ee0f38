#include "app/countries.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace app {
namespace {

// One code point of UTF-8 text and its length; nullopt for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t length = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return std::nullopt;
  return std::pair{rune, length};
}

// The Unicode upper-case form of text when it consists only of letters whose upper case is
// A-Z, else nullopt. Every code of the table is made of A-Z, and under Unicode (simple)
// upper-casing the only code points that become A-Z are a-z, A-Z themselves, U+0131 (dotless
// i -> I) and U+017F (long s -> S); any other text cannot upper-case to a code.
std::optional<std::string> UpperCodeLetters(std::string_view text) {
  std::string upper;
  while (!text.empty()) {
    const auto decoded = DecodeRune(text);
    if (!decoded) return std::nullopt;
    const auto [rune, length] = *decoded;
    if (rune >= U'A' && rune <= U'Z') {
      upper.push_back(static_cast<char>(rune));
    } else if (rune >= U'a' && rune <= U'z') {
      upper.push_back(static_cast<char>(rune - U'a' + U'A'));
    } else if (rune == U'\u0131') {
      upper.push_back('I');
    } else if (rune == U'\u017F') {
      upper.push_back('S');
    } else {
      return std::nullopt;
    }
    text.remove_prefix(length);
  }
  return upper;
}

void AppendUTF8(std::string& out, char32_t rune) {
  out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
  out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
}

}  // namespace

std::string GetCountryName(std::string_view code) {
  const auto upper = UpperCodeLetters(code);
  if (upper) {
    const auto table = CountryTable();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const Country& c) { return c.Code == *upper; });
    if (it != table.end()) return std::string(it->Name);
  }
  return std::string(code);
}

std::string GetCountryEmoji(std::string_view code) {
  if (code.size() != 2) return {};
  const auto upper = UpperCodeLetters(code);
  if (!upper || upper->size() != 2) return {};
  constexpr char32_t kRegionalIndicatorA = 0x1F1E6;
  std::string flag;
  for (const char letter : *upper) AppendUTF8(flag, kRegionalIndicatorA + (letter - 'A'));
  return flag;
}

}  // namespace app
