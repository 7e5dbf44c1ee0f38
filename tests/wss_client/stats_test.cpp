// Pure parts of the relay link: latency arithmetic, ping bookkeeping, the latency table, traffic
// texts, back-off, parameters, URLs, headers, token expiry and time parsing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "support/log_catcher.h"
#include "wss_client/latency.h"
#include "wss_client/latency_table.h"
#include "wss_client/log.h"
#include "wss_client/params.h"
#include "wss_client/ping_tracker.h"
#include "wss_client/relay_url.h"
#include "wss_client/time_parse.h"
#include "wss_client/token_check.h"
#include "wss_client/tokens.h"
#include "wss_client/traffic.h"

namespace wss_client {
namespace {

using namespace std::chrono;
using common::AsBytes;

// ---- latency ----

struct LatencyCase {
  // Input round-trip time; rtt_us is that time truncated to whole microseconds, latency_us is half
  // of rtt_us, and text is the expected display string.
  nanoseconds rtt;
  std::int64_t rtt_us;
  std::int64_t latency_us;
  const char* text;
};

class ComputeLatencyTest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(ComputeLatencyTest, TruncatesAndFormats) {
  const auto m = ComputeLatency(GetParam().rtt);
  EXPECT_EQ(m.RttUs, GetParam().rtt_us);
  EXPECT_EQ(m.LatencyUs, GetParam().latency_us);
  EXPECT_EQ(m.Text, GetParam().text);
}

// Truncation comes before halving: 1999 ns gives 1 µs and latency 0, and 1,999,999 ns gives 1999
// µs and 999, which is integer 1999 / 2. A latency of 999 µs stays in microseconds, while 1000 µs
// and above switch to milliseconds with two decimals, so 1500 µs prints "1.50 ms".
INSTANTIATE_TEST_SUITE_P(Table, ComputeLatencyTest,
                         ::testing::Values(LatencyCase{3ms, 3000, 1500, "1.50 ms"},
                                           LatencyCase{1500us, 1500, 750, "750 µs"},
                                           LatencyCase{nanoseconds(1999), 1, 0, "0 µs"},
                                           LatencyCase{nanoseconds(1'999'999), 1999, 999, "999 µs"},
                                           LatencyCase{2ms, 2000, 1000, "1.00 ms"},
                                           LatencyCase{seconds(3), 3'000'000, 1'500'000,
                                                       "1500.00 ms"}));

// ---- outstanding pings ----

TEST(PingTrackerTest, IDsCountUpAndWrapToZero) {
  // Starting the counter at 0xFFFFFFFE shows the IDs wrap from 0xFFFFFFFF to 0.
  PingTracker pings(0xFFFFFFFE);
  const auto t = steady_clock::now();
  EXPECT_EQ(pings.Next(t, common::Clock::now()), 0xFFFFFFFEu);
  EXPECT_EQ(pings.Next(t, common::Clock::now()), 0xFFFFFFFFu);
  EXPECT_EQ(pings.Next(t, common::Clock::now()), 0u);
  // Wrapping replaces nothing: all three pings are still outstanding.
  EXPECT_EQ(pings.Stats().first, 3u);
}

TEST(PingTrackerTest, EachAnswerIsTakenOnce) {
  PingTracker pings;
  const auto sent = steady_clock::now();
  const auto id = pings.Next(sent, common::Clock::now());
  // Take returns the stored steady send time once and removes the entry; a repeat call and an ID
  // that was never issued both give an empty result.
  EXPECT_EQ(pings.Take(id), sent);
  EXPECT_FALSE(pings.Take(id));
  EXPECT_FALSE(pings.Take(id + 1));
}

TEST(PingTrackerTest, SweepDropsOnlyPingsStrictlyOlderThanTheLimit) {
  PingTracker pings;
  const auto now = steady_clock::now();
  // Three pings sit around the 10-minute limit: only the one 1 ns past it is dropped, so an age
  // exactly equal to the limit is kept.
  const auto old = pings.Next(now - minutes(10) - 1ns, common::Clock::now());
  const auto edge = pings.Next(now - minutes(10), common::Clock::now());
  const auto fresh = pings.Next(now, common::Clock::now());
  const auto result = pings.Sweep(now, minutes(10));
  EXPECT_EQ(result.Removed, 1u);
  EXPECT_EQ(result.Remaining, 2u);
  EXPECT_FALSE(pings.Take(old));
  EXPECT_TRUE(pings.Take(edge));
  EXPECT_TRUE(pings.Take(fresh));
}

TEST(PingTrackerTest, StatsGiveCountAndOldestSendTime) {
  PingTracker pings;
  // With nothing outstanding, the oldest time reported is common::kZeroTime.
  EXPECT_EQ(pings.Stats(), std::make_pair(std::size_t{0}, common::kZeroTime));
  const auto wall = common::Clock::now();
  // This ping is sent first but carries the later wall time; Stats reports the smallest wall time,
  // not the first one sent.
  pings.Next(steady_clock::now(), wall + 1s);
  pings.Next(steady_clock::now(), wall);
  EXPECT_EQ(pings.Stats(), std::make_pair(std::size_t{2}, wall));
  pings.Clear();
  EXPECT_EQ(pings.Stats().first, 0u);
  // A default tracker issued IDs 0 and 1, so the next ID is 2 even after Clear.
  EXPECT_EQ(pings.Next(steady_clock::now(), wall), 2u) << "Clear keeps the ID sequence";
}

// ---- latency table ----

std::vector<LatencyInfo> Table(std::initializer_list<std::pair<const char*, const char*>> rows) {
  // Every row gets latency 10 and a default LastSeen; only the tunnel and the role vary between
  // tests.
  std::vector<LatencyInfo> out;
  for (const auto& [tunnel, role] : rows) out.push_back(LatencyInfo{tunnel, role, 10, {}});
  return out;
}

TEST(LatencyTableTest, ReplacesWholeTableAndFindsEntries) {
  const auto t0 = steady_clock::now();
  LatencyTable table(t0);
  // Self is the first row whose role is "user", here "b" rather than "c".
  table.Replace(Table({{"a", "home"}, {"b", "user"}, {"c", "user"}}), t0, 0s);
  EXPECT_EQ(table.Get().size(), 3u);
  EXPECT_EQ(table.Self()->TunnelID, "b");
  EXPECT_EQ(table.Find("c")->Role, "user");
  // Find compares tunnel IDs case-sensitively.
  EXPECT_FALSE(table.Find("B"));
  table.Replace({}, t0, 0s);
  EXPECT_TRUE(table.Get().empty());
  EXPECT_FALSE(table.Self());
}

TEST(LatencyTableTest, DisconnectIsDueOnlyAfterTheUserTunnelStaysAwayLongerThanTheTimeout) {
  const auto t0 = steady_clock::now();
  LatencyTable table(t0);
  // Replace returns true when the last table with a "user" row lies more than the timeout before
  // now. Trace: a user row is seen at t0; at t0+60 s the gap equals 60 s, giving false; at t0+61 s
  // the gap is 61 s, giving true.
  EXPECT_FALSE(table.Replace(Table({{"u", "user"}}), t0, 60s));
  EXPECT_FALSE(table.Replace(Table({{"h", "home"}}), t0 + 60s, 60s));
  EXPECT_FALSE(table.Replace(Table({{"u", "User"}}), t0 + 60s, 60s)) << "exactly 60 s is not late";
  EXPECT_TRUE(table.Replace(Table({{"u", "User"}}), t0 + 61s, 60s)) << "\"User\" is not \"user\"";
  EXPECT_TRUE(table.Replace({}, t0 + 62s, 60s)) << "every later table while it holds";
  // A user row resets last-seen to t0+63 s, so the flag clears at once.
  EXPECT_FALSE(table.Replace(Table({{"u", "user"}}), t0 + 63s, 60s));
  EXPECT_FALSE(table.Replace({}, t0 + 1h, 0s)) << "timeout 0 is off";
}

// Before any table arrives, last-seen is the construction time: a gap of 5 s is not late, but 5 s
// + 1 ns is.
TEST(LatencyTableTest, CreationTimeCountsAsLastSeen) {
  const auto t0 = steady_clock::now();
  LatencyTable table(t0);
  EXPECT_FALSE(table.Replace({}, t0 + 5s, 5s));
  EXPECT_TRUE(table.Replace({}, t0 + 5s + 1ns, 5s));
}

// Missing fields take defaults (empty strings, 0, kZeroTime), unknown keys are ignored, and a null
// element decodes to a default LatencyInfo. The fraction .5 in lastSeen is kept as 500 ms.
TEST(DecodeLatencyTableTest, ReadsEntries) {
  auto table = DecodeLatencyTable(AsBytes(
      R"([{"tunnelId":"t1","role":"user","latencyUs":1500,"lastSeen":"2026-01-02T03:04:05.5Z"},)"
      R"({"tunnelId":"t2","extra":1},null])"));
  ASSERT_TRUE(table) << table.error().Message();
  ASSERT_EQ(table->size(), 3u);
  EXPECT_EQ((*table)[0].TunnelID, "t1");
  EXPECT_EQ((*table)[0].Role, "user");
  EXPECT_EQ((*table)[0].Latency, 1500);
  EXPECT_EQ((*table)[0].LastSeen, common::Time(sys_days(2026y / 1 / 2) + 3h + 4min + 5s + 500ms));
  EXPECT_EQ((*table)[1], (LatencyInfo{"t2", "", 0, common::kZeroTime}));
  EXPECT_EQ((*table)[2], LatencyInfo{});
}

// Rejected inputs: a top-level object, empty input, a non-object element, a non-string tunnelId, a
// fractional latency, a latency equal to the largest unsigned 64-bit value, an unparsable lastSeen
// and broken JSON. An empty array still decodes, as an empty table.
TEST(DecodeLatencyTableTest, RejectsWhatIsNotAListOfEntries) {
  for (const char* bad :
       {R"({"tunnelId":"t"})", "", "[1]", R"([{"tunnelId":5}])", R"([{"latencyUs":1.5}])",
        R"([{"latencyUs":18446744073709551615}])", R"([{"lastSeen":"yesterday"}])", "[{]"}) {
    EXPECT_FALSE(DecodeLatencyTable(AsBytes(bad))) << bad;
  }
  auto empty = DecodeLatencyTable(AsBytes("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

struct TimeCase {
  const char* text;
  common::Time expected;
};

class ParseRFC3339Test : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ParseRFC3339Test, ReadsInstant) {
  auto parsed = ParseRFC3339(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, GetParam().expected);
}

// Every offset case in the table must convert to this same UTC instant.
const common::Time kNoon2026 = common::Time(sys_days(2026y / 12 / 15) + 12h);

// The offset is subtracted to reach UTC, so 13:30 at +01:30 and 07:00 at −05:00 both land on
// 12:00Z. Nanosecond fractions are kept, and the years 1 and 9999 map to common::kZeroTime and
// common::Time::max().
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRFC3339Test,
    ::testing::Values(TimeCase{"2026-12-15T12:00:00Z", kNoon2026},
                      TimeCase{"2026-12-15T13:30:00+01:30", kNoon2026},
                      TimeCase{"2026-12-15T07:00:00-05:00", kNoon2026},
                      TimeCase{"2026-12-15T12:00:00.000000001Z", kNoon2026 + 1ns},
                      TimeCase{"2024-02-29T00:00:00Z", common::Time(sys_days(2024y / 2 / 29))},
                      TimeCase{"0001-01-01T00:00:00Z", common::kZeroTime},
                      TimeCase{"9999-12-31T23:59:59Z", common::Time::max()}));

// Rejected inputs: a missing time or zone, a space separator, month 13, 29 February in a non-leap
// year, hour 24, second 60, an empty fraction, ten fraction digits, an offset without a colon,
// trailing text, and a lowercase t and z.
TEST(ParseRFC3339Test, RejectsMalformedTexts) {
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15 12:00:00Z", "2026-12-15T12:00:00", "2026-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T12:00:60Z",
        "2026-12-15T12:00:00.Z", "2026-12-15T12:00:00.0000000001Z", "2026-12-15T12:00:00+0100",
        "2026-12-15T12:00:00Zjunk", "2026-12-15t12:00:00z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// ---- traffic ----

struct BytesCase {
  std::uint64_t value;
  bool rate;
  const char* text;
};

class FormatBytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(FormatBytesTest, UsesBinaryUnits) {
  EXPECT_EQ(formatBytesWithUnit(GetParam().value, GetParam().rate), GetParam().text);
}

// Units step by 1024 with two decimals. 1023 stays in bytes, and 1024 prints "1.00 KB". 1048575 is
// one byte short of a MB, so it prints "1024.00 KB". GB is the largest unit, so 5 × 2^40 prints
// "5120.00 GB". The rate flag appends "/s".
INSTANTIATE_TEST_SUITE_P(
    Table, FormatBytesTest,
    ::testing::Values(BytesCase{0, false, "0 B"}, BytesCase{1023, false, "1023 B"},
                      BytesCase{1023, true, "1023 B/s"}, BytesCase{1024, false, "1.00 KB"},
                      BytesCase{1536, true, "1.50 KB/s"}, BytesCase{1048575, false, "1024.00 KB"},
                      BytesCase{1572864, true, "1.50 MB/s"},
                      BytesCase{1073741824, false, "1.00 GB"},
                      BytesCase{5ull << 40, false, "5120.00 GB"}));

// Rates hold the bytes added since the previous Sample, while totals keep growing. After the
// second Sample only 2048 bytes were sent, giving 2048/s sent and 0/s received. The sent total is
// 150 + 2048 = 2198, shown as 2198 / 1024 = "2.15 KB".
TEST(TrafficCountersTest, SampleTurnsBytesSinceLastSampleIntoRates) {
  TrafficCounters c;
  c.AddSent(100);
  c.AddSent(50);
  c.AddReceived(7);
  // Before the first Sample the rate is still 0, even though bytes were added.
  EXPECT_EQ(c.SendRate(), 0u);
  c.Sample();
  EXPECT_EQ(c.SendRate(), 150u);
  EXPECT_EQ(c.ReceiveRate(), 7u);
  c.AddSent(2048);
  c.Sample();
  EXPECT_EQ(c.SendRate(), 2048u);
  EXPECT_EQ(c.ReceiveRate(), 0u);
  EXPECT_EQ(c.BytesSent(), 2198u);
  EXPECT_EQ(c.BytesReceived(), 7u);
  const TrafficStats stats = c.Stats();
  EXPECT_EQ(stats.TotalSent, "2.15 KB");
  EXPECT_EQ(stats.TotalReceived, "7 B");
  EXPECT_EQ(stats.SendRate, "2.00 KB/s");
  EXPECT_EQ(stats.ReceiveRate, "0 B/s");
}

// ---- parameters ----

TEST(BackoffTest, DoublesFromOneSecondUpToSixty) {
  // The delay is the base times 2^(attempt − 1), capped at the maximum: attempt 7 would give 64 s
  // but gives 60 s.
  const std::vector<seconds> expected = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(BackoffDelay(static_cast<int>(i + 1), 1s, 60s), expected[i]) << "attempt " << i + 1;
  }
  EXPECT_EQ(BackoffDelay(40, 1s, 60s), 60s);
  // A very large attempt number still yields the cap.
  EXPECT_EQ(BackoffDelay(1'000'000, 1s, 60s), 60s);
  // With a 10 ms base, attempt 3 would give 40 ms, which the 25 ms cap cuts.
  EXPECT_EQ(BackoffDelay(3, 10ms, 25ms), 25ms);
}

TEST(ParamsTest, ZeroIntervalMeansDefaultPings) {
  // A non-positive interval replaces the whole set with defaults: enabled, 5 s and 10 min,
  // ignoring the given flag and cleanup interval. With a positive interval every field is kept as
  // given, including enabled false.
  const PingParams p = EffectivePingParams(PingParams{false, 0s, 1s});
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.Interval, 5s);
  EXPECT_EQ(p.CleanupInterval, 10min);
  const PingParams given = EffectivePingParams(PingParams{false, 2s, 3s});
  EXPECT_FALSE(given.Enabled);
  EXPECT_EQ(given.Interval, 2s);
  EXPECT_EQ(given.CleanupInterval, 3s);
  const PingParams fixed = EffectivePingParams(PingParams{true, -1s, 0s});
  EXPECT_EQ(fixed.Interval, 5s);
  EXPECT_EQ(fixed.CleanupInterval, 10min);
}

TEST(ParamsTest, ProtocolVersionBelowOneIsSentAsOne) {
  EXPECT_EQ(EffectiveProtocolVersion(0), 1);
  EXPECT_EQ(EffectiveProtocolVersion(-3), 1);
  EXPECT_EQ(EffectiveProtocolVersion(2), 2);
}

TEST(RequestHeadersTest, NamesValuesAndLineBreaks) {
  ClientParams params;
  params.ApplicationVersion = "1.2";
  params.ProtocolVersion = -3;
  // The token carries a CR LF pair, and each of the two characters becomes a space, so the value
  // stays on one header line. Protocol version −3 is sent as 1, and the application version
  // appears under two header names.
  const HeaderList headers = RequestHeaders(params, "tok\r\nX-Evil: 1", "wss-id");
  EXPECT_EQ(headers, (HeaderList{{"Authorization", "tok  X-Evil: 1"},
                                 {"X-Application-Version", "1.2"},
                                 {"X-Client-ID", "wss-id"},
                                 {"X-QX-Protocol-Version", "1"},
                                 {"X-QX-Application-Version", "1.2"}}));
}

struct URLCase {
  const char* url;
  bool secure;
  const char* host;
  const char* port;
  const char* target;
  const char* host_header;
};

class ParseRelayURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(ParseRelayURLTest, SplitsURL) {
  const auto& c = GetParam();
  auto url = ParseRelayURL(c.url);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(url->Secure, c.secure);
  EXPECT_EQ(url->Host, c.host);
  EXPECT_EQ(url->Port, c.port);
  EXPECT_EQ(url->Target, c.target);
  EXPECT_EQ(url->HostHeader, c.host_header);
}

// The scheme is matched case-insensitively and sets the default port: 80 for ws, 443 for wss. An
// empty path becomes "/", and a bare query gets "/" in front. IPv6 brackets are stripped from Host
// but kept in HostHeader. HostHeader includes the port only when the URL gave one.
INSTANTIATE_TEST_SUITE_P(Table, ParseRelayURLTest,
                         ::testing::Values(URLCase{"ws://127.0.0.1:8080/ws", false, "127.0.0.1",
                                                   "8080", "/ws", "127.0.0.1:8080"},
                                           URLCase{"wss://relay.tovra.invalid/ws", true,
                                                   "relay.tovra.invalid", "443", "/ws",
                                                   "relay.tovra.invalid"},
                                           URLCase{"WS://h", false, "h", "80", "/", "h"},
                                           URLCase{"ws://h:1?x=1", false, "h", "1", "/?x=1", "h:1"},
                                           URLCase{"wss://[::1]:9443/a/ws", true, "::1", "9443",
                                                   "/a/ws", "[::1]:9443"}));

// Rejected inputs: another scheme, no scheme, a missing or empty host, a non-numeric port,
// userinfo, an unclosed IPv6 bracket and text after the closing bracket.
TEST(ParseRelayURLTest, RejectsOtherSchemesAndBadAuthorities) {
  for (const char* bad : {"http://h/ws", "h:1/ws", "ws://", "ws://:80/ws", "ws://h:x/ws",
                          "ws://user@h/ws", "ws://[::1/ws", "ws://[::1]x/ws"}) {
    EXPECT_FALSE(ParseRelayURL(bad)) << bad;
  }
}

// ---- token expiry ----

struct TokenCase {
  const char* name;
  std::string token;
  bool expired;
};

class TokenExpiredTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenExpiredTest, AppliesTheExpiryRule) {
  EXPECT_EQ(TokenExpired(GetParam().token, Log()), GetParam().expired);
}

// A missing exp counts as expired, and so does an exp given as a string, even one far in the
// future. A fractional numeric exp is accepted. A token that cannot be parsed is reported as not
// expired. The name lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenExpiredTest,
    ::testing::Values(TokenCase{"Future", testing::TokenExpiringIn(3600), false},
                      TokenCase{"Past", testing::TokenExpiringIn(-10), true},
                      TokenCase{"NoExp", testing::MakeToken({{"sub", "x"}}), true},
                      TokenCase{"TextExp", testing::MakeToken({{"exp", "9999999999"}}), true},
                      TokenCase{"FractionalFuture", testing::MakeToken({{"exp", 9999999999.9}}),
                                false},
                      TokenCase{"Unparsable", "not-a-token", false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(TokenExpiredTest, LogsTheReason) {
  test_support::LogCatcher logs;
  // A parse failure logs once and returns false instead of stopping.
  EXPECT_FALSE(TokenExpired("garbage", Log()));
  EXPECT_EQ(logs.Count("wssclient", "Failed to parse token for expiration check"), 1u);
  const std::int64_t exp = 1000;
  EXPECT_TRUE(TokenExpired(testing::MakeToken({{"exp", exp}}), Log()));
  const auto warned =
      logs.WithMessage("wssclient", "Token has expired, stopping reconnection attempts");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  // exp 1000 is read as seconds since the Unix epoch, and the logged expiration is that instant as
  // FormatRFC3339 text.
  EXPECT_EQ(warned[0]["expiration"], common::FormatRFC3339(common::Time(seconds(exp))));
}

}  // namespace
}  // namespace wss_client
