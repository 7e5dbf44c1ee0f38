#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Copying, printing and comparing parsed JSON recurse once per level of nesting, so text from
// outside that nests deeper than this is refused before it is parsed: a few kilobytes of
// brackets would otherwise overflow the stack of whichever thread handles them.
inline constexpr std::size_t kMaxJSONNesting = 64;

// Whether the arrays and objects of text nest deeper than limit. Brackets inside strings do
// not count. Any text gets an answer; whether it is JSON at all is the parser's business.
inline bool NestsDeeperThan(std::string_view text, std::size_t limit = kMaxJSONNesting) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace common
