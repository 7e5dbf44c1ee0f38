#include "common/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace common {
namespace {

using namespace std::chrono;

struct DurationCase {
  nanoseconds value;
  const char* text;
};

class DurationTextTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTextTest, MatchesUnitLetterForm) {
  EXPECT_EQ(FormatDuration(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DurationTextTest,
    testing::Values(DurationCase{0s, "0s"}, DurationCase{5s, "5s"}, DurationCase{2500ms, "2.5s"},
                    DurationCase{150ms, "150ms"}, DurationCase{90500ms, "1m30.5s"},
                    DurationCase{1h, "1h0m0s"}, DurationCase{nanoseconds(1500), "1.5µs"},
                    DurationCase{nanoseconds(999), "999ns"},
                    DurationCase{nanoseconds(1'000'000'001), "1.000000001s"},
                    DurationCase{-1500ms, "-1.5s"}, DurationCase{61min + 1s, "1h1m1s"},
                    DurationCase{nanoseconds::min(), "-2562047h47m16.854775808s"}));

// The local zone is fixed per test so that the expected texts do not depend on the machine.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

const Time kSample = sys_days{2026y / December / 15} + 11h + 7min + 42s + 120ms;

TEST(RFC3339Test, WholeSecondsInLocalZone) {
  {
    LocalZone zone("UTC0");
    EXPECT_EQ(FormatRFC3339(kSample), "2026-12-15T11:07:42Z");
  }
  {
    LocalZone zone("CET-1");
    EXPECT_EQ(FormatRFC3339(kSample), "2026-12-15T12:07:42+01:00");
  }
  {
    LocalZone zone("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339(kSample), "2026-12-15T07:37:42-03:30");
  }
}

TEST(RFC3339Test, FractionDropsTrailingZeros) {
  LocalZone zone("UTC0");
  EXPECT_EQ(FormatRFC3339Nano(kSample), "2026-12-15T11:07:42.12Z");
  EXPECT_EQ(FormatRFC3339Nano(kSample - 120ms), "2026-12-15T11:07:42Z");
  EXPECT_EQ(FormatRFC3339Nano(kSample + nanoseconds(5)), "2026-12-15T11:07:42.120000005Z");
}

TEST(RFC3339Test, ZeroTimeAndLogPrefix) {
  LocalZone zone("UTC0");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatLogPrefixTime(kSample), "2026/12/15 11:07:42");
}

TEST(RFC3339Test, TimesBeforeEpochKeepTheirSecond) {
  LocalZone zone("UTC0");
  EXPECT_EQ(FormatRFC3339Nano(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms),
            "1969-12-31T23:59:59.5Z");
}

}  // namespace
}  // namespace common
