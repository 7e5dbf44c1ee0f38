/*
 * Turns time points and durations into text: RFC 3339 stamps in the local zone, log-line prefixes
 * and unit-letter durations. ToLocal splits a time into local calendar fields and a nanosecond
 * remainder, DateTime and Offset print the two halves of a stamp, and Fraction supplies the
 * trimmed decimal fraction used by both the nano stamp and durations. The zero time skips the
 * calendar in UnixSeconds and both RFC 3339 forms.
 */
#include "common/time_text.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace common {
namespace {

struct LocalParts {
  std::tm tm{};
  std::int64_t nanos = 0;
};

LocalParts ToLocal(Time t) {
  using namespace std::chrono;
  // Flooring, not truncating, keeps the remainder within one second for times before 1970: half a
  // second before the epoch gives second -1 and 500000000 ns.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = Clock::to_time_t(secs);
  LocalParts parts;
  localtime_r(&tt, &parts.tm);
  parts.nanos = duration_cast<nanoseconds>(t - secs).count();
  return parts;
}

std::string Offset(const std::tm& tm) {
  // tm_gmtoff counts seconds east of UTC; -16200 gives 270 minutes and "-04:30", and any leftover
  // seconds are dropped.
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return "Z";
  const long minutes = std::labs(offset) / 60;
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string DateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

constexpr const char* kZeroText = "0001-01-01T00:00:00Z";

// Digits of the fraction v / 10^prec without trailing zeros, with a leading '.'; empty when zero.
// Returns v / 10^prec through whole.
std::string Fraction(std::uint64_t v, int prec, std::uint64_t& whole) {
  std::string digits;
  bool print = false;
  // Digits are taken from the lowest up and kept only from the first non-zero one: v 1500000 with
  // prec 6 gives ".5" and whole 1.
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  whole = v;
  return print ? "." + digits : std::string();
}

}  // namespace

std::int64_t UnixSeconds(Time t) {
  constexpr std::int64_t kZeroUnixSeconds = -62135596800;
  if (IsZero(t)) return kZeroUnixSeconds;
  // Flooring sends a time half a second before 1970 to -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string FormatRFC3339(Time t) {
  if (IsZero(t)) return kZeroText;
  const LocalParts parts = ToLocal(t);
  return DateTime(parts.tm) + Offset(parts.tm);
}

std::string FormatRFC3339Nano(Time t) {
  if (IsZero(t)) return kZeroText;
  const LocalParts parts = ToLocal(t);
  std::uint64_t whole = 0;
  const std::string frac = Fraction(static_cast<std::uint64_t>(parts.nanos), 9, whole);
  return DateTime(parts.tm) + frac + Offset(parts.tm);
}

std::string FormatLogPrefixTime(Time t) {
  const LocalParts parts = ToLocal(t);
  const std::tm& tm = parts.tm;
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Unsigned negation keeps the minimum value exact.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string text;
  std::uint64_t whole = 0;
  // Below one second a single unit is chosen: 999 gives "999ns", 1500 gives "1.5µs", 2500000 gives
  // "2.5ms".
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      text = fmt::format("{}ns", u);
    } else if (u < 1'000'000) {
      const std::string frac = Fraction(u, 3, whole);
      text = fmt::format("{}{}µs", whole, frac);
    } else {
      const std::string frac = Fraction(u, 6, whole);
      text = fmt::format("{}{}ms", whole, frac);
    }
  } else {
    const std::string frac = Fraction(u, 9, whole);
    // Whole seconds are split into hours, minutes and seconds: 90.5 s gives "30.5s" then
    // "1m30.5s"; 3600 s gives "1h0m0s", zero units kept below a printed larger one.
    text = fmt::format("{}{}s", whole % 60, frac);
    whole /= 60;
    if (whole > 0) {
      text = fmt::format("{}m{}", whole % 60, text);
      whole /= 60;
      if (whole > 0) text = fmt::format("{}h{}", whole, text);
    }
  }
  return negative ? "-" + text : text;
}

}  // namespace common
