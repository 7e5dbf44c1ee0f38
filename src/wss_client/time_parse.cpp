/*
 * Parses a strict RFC 3339 timestamp into common::Time: a date, "T", a time with an optional
 * fraction, then "Z" or a ±hh:mm offset. Reader is a cursor over the text whose helpers consume
 * only what matches. The fields are range-checked, converted to Unix seconds plus nanoseconds
 * through std::chrono civil dates, and clamped to what the clock can hold. Every failure gives the
 * same error quoting the whole text.
 */
#include "wss_client/time_parse.h"

#include <cstdint>

namespace wss_client {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Digits(int count, int& value) {
    // Fails when fewer than count characters remain; a non-digit also fails after pos_ has moved,
    // which does no harm because any failure ends the parse.
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_++];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return true;
  }
  bool Char(char expected) {
    if (pos_ >= text_.size() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool AtEnd() const { return pos_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(pos_); }
  void Skip(std::size_t n) { pos_ += n; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool IsLeap(int y) {
  // Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m in 1..12; ParseRFC3339 checks the month before the day, so short-circuiting keeps this
  // index in range.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

common::Error Bad(std::string_view text) {
  return common::Errorf("parsing time \"{}\" as RFC 3339: invalid date-time", text);
}

}  // namespace

common::Result<common::Time> ParseRFC3339(std::string_view text) {
  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.Digits(4, year) || !r.Char('-') || !r.Digits(2, month) || !r.Char('-') ||
      !r.Digits(2, day) || !r.Char('T') || !r.Digits(2, hour) || !r.Char(':') ||
      !r.Digits(2, minute) || !r.Char(':') || !r.Digits(2, second)) {
    return common::Fail(Bad(text));
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return common::Fail(Bad(text));
  }
  std::int64_t nanos = 0;
  if (r.Char('.')) {
    int digits = 0;
    while (!r.AtEnd() && r.Rest()[0] >= '0' && r.Rest()[0] <= '9') {
      if (++digits > 9) return common::Fail(Bad(text));
      nanos = nanos * 10 + (r.Rest()[0] - '0');
      r.Skip(1);
    }
    if (digits == 0) return common::Fail(Bad(text));
    // Pads the fraction to nanoseconds: ".5" becomes 500000000 and ".123" becomes 123000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (!r.Char('Z')) {
    // The sign is read here, before it is consumed, because Char moves past it.
    const bool negative = r.Peek('-');
    if (!r.Char('+') && !r.Char('-')) return common::Fail(Bad(text));
    int oh = 0, om = 0;
    if (!r.Digits(2, oh) || !r.Char(':') || !r.Digits(2, om) || oh > 23 || om > 59) {
      return common::Fail(Bad(text));
    }
    // The offset is subtracted below, so "10:00:00+02:00" becomes 08:00:00 UTC.
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  }
  if (!r.AtEnd()) return common::Fail(Bad(text));

  using namespace std::chrono;
  const sys_days date =
      year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  const std::int64_t unix_seconds = std::int64_t{date.time_since_epoch().count()} * 86400 +
                                    hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // The zero time keeps its meaning; other instants a nanosecond clock cannot hold are clamped.
  constexpr std::int64_t kZeroUnixSeconds = -62135596800;
  constexpr std::int64_t kLimit = 9'200'000'000;
  if (unix_seconds == kZeroUnixSeconds && nanos == 0) return common::kZeroTime;
  if (unix_seconds >= kLimit) return common::Time::max();
  if (unix_seconds <= -kLimit) return common::Time::min() + nanoseconds(1);
  return common::Time(seconds(unix_seconds) + nanoseconds(nanos));
}

}  // namespace wss_client
