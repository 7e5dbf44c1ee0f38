/*
 * Tests the socket-free helpers of KNX bridging. They cover decoding discovery items from JSON
 * with case-insensitive keys and strict types, RFC 3339 parsing, the staleness timeout and verdict
 * for discovery entries, and admission of search requests per address and per second. They also
 * cover copying only the data endpoint from a rewritten connect response into the received one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "common/text.h"
#include "controller/bridging/connect_response_fix.h"
#include "controller/bridging/discovery_staleness.h"
#include "controller/bridging/knx_discovery_item.h"
#include "controller/bridging/search_admission.h"
#include "fixtures/knx/knx_fixtures.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using udp_server::IPAddress;

// The expected fields are compared only when ok says parsing must succeed.
struct ItemCase {
  std::string name;
  std::string json;
  bool ok;
  std::string deviceName;
  std::string data;
  std::int64_t interval;
};

class DiscoveryItemTest : public testing::TestWithParam<ItemCase> {};

TEST_P(DiscoveryItemTest, Decodes) {
  const ItemCase& c = GetParam();
  auto item = ParseKNXDiscoveryMessage(common::AsBytes(c.json));
  ASSERT_EQ(item.has_value(), c.ok) << (item ? "" : item.error().Message());
  if (!c.ok) {
    EXPECT_THAT(item.error().Message(),
                testing::StartsWith("failed to parse KNX discovery message: "));
    return;
  }
  EXPECT_EQ(item->DeviceName, c.deviceName);
  EXPECT_EQ(item->Data, c.data);
  EXPECT_EQ(item->IntervalSeconds, c.interval);
}

// Keys match regardless of case, but an exact-case key wins over an upper-case one that comes
// before it. Null and unknown keys are ignored, and missing keys give empty text and 0. A wrong
// JSON type, a fraction where an integer is wanted, a top-level array, broken text or empty input
// fail.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryItemTest,
    testing::Values(
        ItemCase{
            "AllKeys",
            R"({"deviceName":"IP","address":"1.2.3.4","timestamp":"t","dataSize":3,"data":"AAE=","intervalSeconds":10})",
            true, "IP", "AAE=", 10},
        ItemCase{"KeysWithoutCase", R"({"DEVICENAME":"x","Data":"QQ==","intervalseconds":7})", true,
                 "x", "QQ==", 7},
        ItemCase{"ExactKeyWins", R"({"DATA":"b2xk","data":"bmV3"})", true, "", "bmV3", 0},
        ItemCase{"UnknownKeysAndNullIgnored", R"({"other":[1,2],"deviceName":null})", true, "", "",
                 0},
        ItemCase{"MissingKeysEmpty", "{}", true, "", "", 0},
        ItemCase{"TextWhereIntegerWanted", R"({"intervalSeconds":"10"})", false, "", "", 0},
        ItemCase{"FractionWhereIntegerWanted", R"({"intervalSeconds":1.5})", false, "", "", 0},
        ItemCase{"NumberWhereTextWanted", R"({"data":12})", false, "", "", 0},
        ItemCase{"NotAnObject", R"([{"data":"QQ=="}])", false, "", "", 0},
        ItemCase{"BrokenJSON", R"({"data":)", false, "", "", 0},
        ItemCase{"Empty", "", false, "", "", 0}),
    [](const auto& param) { return param.param.name; });

// Builds a UTC time point from calendar fields via sys_days.
common::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year{y} / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// Offsets are removed to reach UTC, so 14:00+02:00 and 09:30-02:30 both equal 12:00Z. A fraction
// of .25 adds 250 ms, and formatting then parsing gives back the same time.
TEST(RFC3339Test, ParsesOffsetsAndFractionsAndRefusesTheRest) {
  const common::Time noon = At(2024, 5, 1, 12, 0, 0);
  EXPECT_EQ(ParseRFC3339("2024-05-01T12:00:00Z").value(), noon);
  EXPECT_EQ(ParseRFC3339("2024-05-01T14:00:00+02:00").value(), noon);
  EXPECT_EQ(ParseRFC3339("2024-05-01T09:30:00-02:30").value(), noon);
  EXPECT_EQ(ParseRFC3339("2024-05-01T12:00:00.25Z").value(), noon + 250ms);
  EXPECT_EQ(ParseRFC3339(common::FormatRFC3339(noon)).value(), noon);
  // Refused: a missing time, a space separator, an invalid month or day, a missing zone, a
  // one-digit offset, an empty fraction and trailing text.
  for (const char* bad : {"", "2024-05-01", "2024-05-01 12:00:00Z", "2024-13-01T12:00:00Z",
                          "2024-02-30T12:00:00Z", "2024-05-01T12:00:00", "2024-05-01T12:00:00+2",
                          "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00Zjunk", "not a time"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// Interval 10 gives 2 × 10 s + 0.5 s = 20.5 s. Zero and negative intervals act as 1, giving 2.5 s.
// 1 << 30 gives 7200.5 s, so the interval is capped at 3600.
TEST(DiscoveryStalenessTest, TimeoutIsTwiceTheIntervalPlusHalfASecond) {
  EXPECT_EQ(DiscoveryEntryTimeout(10), 20500ms);
  EXPECT_EQ(DiscoveryEntryTimeout(0), 2500ms);
  EXPECT_EQ(DiscoveryEntryTimeout(-4), 2500ms);
  EXPECT_EQ(EffectiveDiscoveryInterval(0), 1);
  EXPECT_EQ(EffectiveDiscoveryInterval(3600), 3600);
  EXPECT_EQ(DiscoveryEntryTimeout(1 << 30), 7200500ms) << "a hostile home's interval is cut";
}

// Durations are measured back from now; an empty activityAgo means no server activity was seen.
struct StaleCase {
  std::string name;
  common::Duration reportedAgo;
  std::optional<common::Duration> activityAgo;
  int interval;
  bool stale;
};

class DiscoveryStaleTest : public testing::TestWithParam<StaleCase> {};

TEST_P(DiscoveryStaleTest, Decides) {
  const StaleCase& c = GetParam();
  const common::Time now = At(2024, 5, 1, 12, 0, 0);
  std::optional<common::Time> activity;
  if (c.activityAgo) activity = now - *c.activityAgo;
  EXPECT_EQ(IsStaleDiscoveryEntry(now - c.reportedAgo, activity, c.interval, now), c.stale);
}

// With interval 10 the timeout is 20.5 s. An entry is stale only when both its report and any
// activity are older than that, and a report exactly 20.5 s old is still fresh. Interval 0 uses
// 2.5 s, so 2.6 s is stale and 2.4 s is not.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryStaleTest,
    testing::Values(StaleCase{"RecentReport", 1s, std::nullopt, 10, false},
                    StaleCase{"OldReportButServerBusy", 20s, 3s, 10, false},
                    StaleCase{"OldReportServerBusyJustInside", 25s, 20s, 10, false},
                    StaleCase{"BothOlderThanTimeout", 20600ms, 20600ms, 10, true},
                    StaleCase{"ReportAtLimitIsNotStale", 20500ms, std::nullopt, 10, false},
                    StaleCase{"OldReportNoActivity", 21s, std::nullopt, 10, true},
                    StaleCase{"ZeroIntervalUsesOne", 2600ms, std::nullopt, 0, true},
                    StaleCase{"ZeroIntervalInside", 2400ms, std::nullopt, 0, false}),
    [](const auto& param) { return param.param.name; });

// The newer time wins; the result is nullopt only when both inputs are empty.
TEST(DiscoveryStalenessTest, LaterOfTakesTheNewerKnownTime) {
  const common::Time t = At(2024, 5, 1, 12, 0, 0);
  EXPECT_EQ(LaterOf(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(LaterOf(t, std::nullopt), t);
  EXPECT_EQ(LaterOf(std::nullopt, t), t);
  EXPECT_EQ(LaterOf(t, t + 1s), t + 1s);
}

struct AdmissionCase {
  const char* from;
  int atMs;
  SearchAdmission::Verdict verdict;
};

// Addresses of this host are answered, each once a second whatever its port, and at most three
// searches a second in all (the responder allows more); other hosts never.
TEST(SearchAdmissionTest, AnswersThisHostOncePerAddressWithinABudget) {
  using enum SearchAdmission::Verdict;
  int listings = 0;
  // The lambda supplies the host's addresses and counts its calls; the window is 1 s and the
  // budget is 3.
  SearchAdmission admission(
      [&] {
        ++listings;
        return std::vector{IPAddress::V4(10, 99, 0, 1), IPAddress::V4(192, 168, 1, 5)};
      },
      1s, 3);
  const common::Time t0 = At(2024, 5, 1, 12, 0, 0);
  const std::vector<AdmissionCase> cases = {
      {"127.0.0.1", 0, kAnswer},        {"127.0.0.1", 500, kRepeated},
      {"10.99.0.1", 500, kAnswer},      {"10.99.0.2", 500, kNotThisHost},
      {"127.0.0.2", 600, kAnswer},      {"192.168.1.5", 700, kOverBudget},
      {"127.0.0.1", 1200, kAnswer},     {"192.168.1.5", 1300, kAnswer},
      {"10.99.0.1", 1400, kRepeated},   {"10.99.0.1", 1500, kAnswer},
      {"127.0.0.3", 1600, kOverBudget}, {"10.99.0.2", 1700, kNotThisHost}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {} ms", c.from, c.atMs));
    EXPECT_EQ(
        admission.Admit(IPAddress::Parse(c.from).value(), t0 + std::chrono::milliseconds(c.atMs)),
        c.verdict);
  }
  EXPECT_EQ(listings, 2) << "an unknown address lists the host's again at most once a second";
}

TEST(SearchAdmissionTest, HostAddressesIncludeLoopback) {
  const auto addresses = HostIPv4Addresses();
  EXPECT_NE(std::ranges::find(addresses, IPAddress::V4(127, 0, 0, 1)), addresses.end());
}

// The received fixture is 20 bytes. The rewritten copy imitates a re-encoding that is 24 bytes
// long, has a different byte 1, and carries six new endpoint bytes at offset 10.
TEST(ConnectResponseFixTest, TakesOnlyTheDataEndpointAndIsIdempotent) {
  const common::Bytes received = knx_fixtures::Load("connect_response_tunnel");
  ASSERT_EQ(received.size(), 20u);
  common::Bytes rewritten = received;
  rewritten.resize(24, 0xAA);  // a re-encoding may differ in length and elsewhere
  rewritten[1] = 0x20;
  const common::Bytes endpoint = {0x7F, 0x00, 0x00, 0x01, 0x5B, 0xA0};
  std::copy(endpoint.begin(), endpoint.end(), rewritten.begin() + 10);

  // Only bytes 10 to 15 come from the rewritten copy; length and byte 1 stay as received, and a
  // second application changes nothing.
  const common::Bytes once = ApplyConnectResponseFix(received, rewritten);
  common::Bytes expected = received;
  std::copy(endpoint.begin(), endpoint.end(), expected.begin() + 10);
  EXPECT_EQ(once, expected);
  EXPECT_EQ(ApplyConnectResponseFix(once, rewritten), once);

  // An error response, and a rewritten copy of 15 bytes that ends before the endpoint does, both
  // leave the input unchanged.
  const common::Bytes error = knx_fixtures::Load("connect_response_error");
  EXPECT_EQ(ApplyConnectResponseFix(error, rewritten), error);
  EXPECT_EQ(ApplyConnectResponseFix(received, common::ByteView(rewritten).first(15)), received);
}

}  // namespace
}  // namespace controller
