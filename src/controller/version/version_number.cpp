/*
 * Splits version texts at dots and turns one piece into a signed 64-bit number.
 */
#include "controller/version/version_number.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace controller {

std::vector<std::string_view> SplitAtPoints(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Each dot ends a piece, so "1..2" gives "1", "" and "2", and a text with no dot gives one
  // piece, the text itself.
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos;
       dot = text.find('.', start)) {
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

common::Result<std::int64_t> ParseVersionNumber(std::string_view text) {
  // One leading sign is allowed, then at least one ASCII digit: "-3" parses to -3, while "", "+",
  // " 1" and "1a" fail as invalid syntax.
  const bool has_sign = !text.empty() && (text.front() == '+' || text.front() == '-');
  const std::string_view digits = text.substr(has_sign ? 1 : 0);
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!all_digits) return common::Fail(common::Errorf("parsing \"{}\": invalid syntax", text));
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits beyond the int64 range, e.g. twenty nines, fail as out of range rather than wrapping.
  if (ec == std::errc::result_out_of_range) {
    return common::Fail(common::Errorf("parsing \"{}\": value out of range", text));
  }
  return value;
}

}  // namespace controller
