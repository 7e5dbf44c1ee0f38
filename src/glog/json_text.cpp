#include "glog/json_text.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace glog {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not valid.
std::size_t ValidUTF8Length(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Characters that go into a JSON string as they are, looked up rather than compared.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool Plain(char c) {
  return kPlain[static_cast<unsigned char>(c)];
}

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Whether some byte of w is zero; exact, by the carry trick.
constexpr bool HasZeroByte(std::uint64_t w) {
  return ((w - kOnes) & ~w & kHighBits) != 0;
}

// Whether all eight bytes of w go in as they are: none below 0x20 or from 0x80 on, none a quote
// or a backslash.
constexpr bool AllPlain(std::uint64_t w) {
  const bool control = ((w - kOnes * 0x20) & ~w & kHighBits) != 0;
  const bool high = (w & kHighBits) != 0;
  return !control && !high && !HasZeroByte(w ^ (kOnes * '"')) && !HasZeroByte(w ^ (kOnes * '\\'));
}

// Length of the run of plain characters that text starts with, eight at a time where it can.
std::size_t PlainRun(std::string_view text) {
  std::size_t run = 0;
  for (std::uint64_t w = 0; run + sizeof w <= text.size(); run += sizeof w) {
    std::memcpy(&w, text.data() + run, sizeof w);
    if (!AllPlain(w)) break;
  }
  while (run < text.size() && Plain(text[run])) ++run;
  return run;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    // Most text needs no escape: it goes in runs, not a character at a time.
    const std::size_t run = PlainRun(text);
    if (run > 0) {
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      const std::size_t len = ValidUTF8Length(text);
      if (len == 0) {
        out += "\\ufffd";
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, len));
        text.remove_prefix(len);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
}

}  // namespace glog
