/*
 * Parses RFC 3339 timestamps into common::Time and decides when a discovery entry has gone stale.
 * The timeout comes from the entry's interval: it is clamped to 1–3600 seconds, doubled, and half
 * a second is added. IsStaleDiscoveryEntry checks both the report time and the server's latest
 * activity against now minus that timeout. LaterOf picks that activity time from two optional
 * times.
 */
#include "controller/bridging/discovery_staleness.h"

#include <algorithm>
#include <charconv>

namespace controller {
namespace {

using namespace std::chrono;

// Reads exactly n characters at pos as an int. It returns false when they run past the end or when
// from_chars stops before consuming all n, so "2024" passes and "20x4" fails.
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  const char* first = text.data() + pos;
  const auto [end, ec] = std::from_chars(first, first + n, out);
  return ec == std::errc() && end == first + n;
}

}  // namespace

common::Result<common::Time> ParseRFC3339(std::string_view text) {
  const auto bad = [&] {
    return common::Fail(common::Errorf("parsing time \"{}\" as RFC 3339: invalid format", text));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters is the shortest valid form, "2024-05-01T12:00:00Z", so indexes 4 through 19
  // are read without further bounds checks.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return bad();
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                            std::chrono::day{unsigned(day)}};
  // year_month_day::ok rejects days such as February 30, and a second of 60 fails as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (text[pos] == '.') {
    ++pos;
    std::int64_t scale = 100000000;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit weighs a tenth of the one before, so ".25" gives 200 ms + 50 ms. After nine
      // digits scale is 0, so later digits add nothing.
      fraction += nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = hours(oh) + minutes(om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
  // An offset east of UTC is subtracted, so 12:00:00+02:00 becomes 10:00:00 UTC.
  return common::Time(duration_cast<common::Clock::duration>((local - offset).time_since_epoch()));
}

int EffectiveDiscoveryInterval(int intervalSeconds) {
  // An hour at most: a home that names a longer interval would keep its servers forever.
  return std::clamp(intervalSeconds, 1, 3600);
}

common::Duration DiscoveryEntryTimeout(int intervalSeconds) {
  return seconds(EffectiveDiscoveryInterval(intervalSeconds)) * 2 + milliseconds(500);
}

bool IsStaleDiscoveryEntry(common::Time reported, std::optional<common::Time> lastActivity,
                           int intervalSeconds, common::Time now) {
  // Example: interval 10 gives a timeout of 20.5 s. At now = 100 s the limit is 79.5 s, so an
  // entry reported at 70 s is stale unless its server was active at or after 79.5 s.
  const common::Time limit =
      now - duration_cast<common::Clock::duration>(DiscoveryEntryTimeout(intervalSeconds));
  if (!(reported < limit)) return false;
  return !lastActivity || *lastActivity < limit;
}

std::optional<common::Time> LaterOf(std::optional<common::Time> a, std::optional<common::Time> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace controller
