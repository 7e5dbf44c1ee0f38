// The monitor's counters and ring, fed with whole KNXnet/IP frames as the tunnel carries them.
#include "knx_monitor/tunnel_monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "frames.h"
#include "knx_monitor/monitor_json.h"

namespace knx_monitor {
namespace {

using testing::Frame;
using testing::kGroupWrite;
using testing::TunnellingAck;
using testing::TunnellingRequest;

constexpr std::uint16_t kServer = 20001;

// Returns the CountersJson entry for a channel, or a null JSON value when no tunnel on that
// channel was counted, which callers check with is_null.
nlohmann::json CountersOf(const TunnelMonitor& monitor, std::uint8_t channel) {
  for (const auto& entry : CountersJson(monitor.Counters())) {
    if (entry["channel"] == channel) return entry;
  }
  return nullptr;
}

TEST(TunnelMonitorTest, CountsWhatEachTunnelCarries) {
  TunnelMonitor monitor;
  const auto to = [&](const common::Bytes& frame) {
    monitor.Observe(Direction::ToHome, kServer, frame);
  };
  const auto from = [&](const common::Bytes& frame) {
    monitor.Observe(Direction::FromHome, kServer, frame);
  };
  from(Frame(0x0206, {{0x07, 0x00}}));  // CONNECT_RESPONSE: channel 7
  to(TunnellingRequest(7, 0, kGroupWrite));
  // An ACK from home with status 0 counts as an ACK only; the refusing ACK below counts both as an
  // ACK from home and as an ACK error, which makes two and one.
  from(TunnellingAck(7, 0, 0));
  to(TunnellingRequest(7, 0, kGroupWrite));  // the tool repeats it: the ACK was late
  from(TunnellingAck(7, 0, 0x29));           // and the interface refuses the repeat
  to(TunnellingRequest(7, 2, kGroupWrite));  // counter 1 never came
  from(TunnellingRequest(7, 0, kGroupWrite));
  to(TunnellingAck(7, 0, 0));
  // 0x0207 counts as a connection state request, its 0x0208 reply with status 0x21 counts as a
  // failure, and 0x0209 counts as the disconnect.
  to(Frame(0x0207, {{0x07, 0x00}, {0x08, 0x01, 127, 0, 0, 1, 0x0E, 0x57}}));
  from(Frame(0x0208, {{0x07, 0x21}}));
  to(Frame(0x0209, {{0x07, 0x00}, {0x08, 0x01, 127, 0, 0, 1, 0x0E, 0x57}}));
  // The channel comes back for a new tunnel, whose counters start again from 0.
  from(Frame(0x0206, {{0x07, 0x00}}));
  // Counter 0 again, yet it is counted neither as a repeat nor as out of sequence: the connect
  // response restarted the expected counter, while the totals carry on to 4 requests to home.
  to(TunnellingRequest(7, 0, kGroupWrite));
  // Channel 8 had no connect response, yet its first request still opens a counter entry of its
  // own.
  to(TunnellingRequest(8, 5, kGroupWrite));

  const auto seven = CountersOf(monitor, 7);
  ASSERT_FALSE(seven.is_null());
  EXPECT_EQ(seven["server"], "127.0.0.1:20001");
  EXPECT_EQ(seven["tunnelling_requests_to_home"], 4);
  EXPECT_EQ(seven["tunnelling_requests_from_home"], 1);
  EXPECT_EQ(seven["tunnelling_acks_to_home"], 1);
  EXPECT_EQ(seven["tunnelling_acks_from_home"], 2);
  EXPECT_EQ(seven["tunnelling_ack_errors"], 1);
  EXPECT_EQ(seven["repeats"], 1);
  EXPECT_EQ(seven["out_of_sequence"], 1);
  EXPECT_EQ(seven["connection_state_requests"], 1);
  EXPECT_EQ(seven["connection_state_failures"], 1);
  EXPECT_EQ(seven["disconnects"], 1);
  EXPECT_EQ(CountersOf(monitor, 8)["tunnelling_requests_to_home"], 1);

  const auto telegrams = TelegramsJson(monitor.TelegramsAfter(0))["telegrams"];
  // Six tunnelling requests carry a cEMI, and ACKs and connection frames add none. Telegram 1 is
  // the repeated counter 0 and is marked repeat although its control field 0xBC has no repeat
  // flag; telegram 3 is the one request from home.
  ASSERT_EQ(telegrams.size(), 6U);
  EXPECT_EQ(telegrams[0]["repeat"], false);
  EXPECT_EQ(telegrams[1]["repeat"], true);
  EXPECT_EQ(telegrams[3]["direction"], "from_home");
}

// Each frame is malformed or not tracked: empty, a header cut at 3 bytes, header length 0x05, an
// ACK whose 4-byte connection header has only 2 bytes, a state response missing its status, and
// service 0x0201. None of them may record a telegram or open a tunnel entry.
TEST(TunnelMonitorTest, IgnoresWhatIsNotKNXnetIP) {
  TunnelMonitor monitor;
  for (const common::Bytes& frame :
       {common::Bytes{}, common::Bytes{0x06, 0x10, 0x04}, common::Bytes{0x05, 0x10, 0x04, 0x20},
        Frame(0x0421, {{0x04, 0x07}}), Frame(0x0208, {{0x07}}), Frame(0x0201, {{0x01}})}) {
    monitor.Observe(Direction::ToHome, kServer, frame);
  }
  EXPECT_TRUE(monitor.TelegramsAfter(0).Telegrams.empty());
  EXPECT_TRUE(monitor.Counters().empty());
}

TEST(TunnelMonitorTest, KeepsTheNewestAndReadsOnFromASequenceNumber) {
  TunnelMonitor monitor;
  // Seq numbers start at 1, so after kCapacity + 3 requests the three oldest (1 to 3) are gone and
  // the ring starts at 4.
  const std::size_t total = TunnelMonitor::kCapacity + 3;
  for (std::size_t i = 0; i < total; ++i) {
    monitor.Observe(Direction::ToHome, kServer,
                    TunnellingRequest(1, static_cast<std::uint8_t>(i), kGroupWrite));
  }
  const auto all = monitor.TelegramsAfter(0);
  ASSERT_EQ(all.Telegrams.size(), TunnelMonitor::kCapacity);
  EXPECT_EQ(all.Telegrams.front().Seq, 4U);
  EXPECT_EQ(all.Telegrams.back().Seq, total);
  EXPECT_EQ(all.LastSeq, total);

  // TelegramsAfter(n) returns the kept telegrams whose Seq is above n: total - 2 yields the last
  // two, and total or more yields none.
  const auto tail = monitor.TelegramsAfter(total - 2);
  ASSERT_EQ(tail.Telegrams.size(), 2U);
  EXPECT_EQ(tail.Telegrams[0].Seq, total - 1);
  EXPECT_TRUE(monitor.TelegramsAfter(total).Telegrams.empty());
  EXPECT_TRUE(monitor.TelegramsAfter(total + 10).Telegrams.empty());

  // Cleared: nothing to read, the numbers go on, the tunnel stays listed with zero counts.
  monitor.Clear();
  // Clear empties the ring and zeroes the counts but keeps LastSeq, so a reader polling from its
  // last number neither rereads nor misses anything.
  const auto cleared = monitor.TelegramsAfter(0);
  EXPECT_TRUE(cleared.Telegrams.empty());
  EXPECT_EQ(cleared.LastSeq, total);
  ASSERT_EQ(monitor.Counters().size(), 1U);
  EXPECT_EQ(monitor.Counters()[0].RequestsToHome, 0U);
  // This counter follows the last request before Clear, and OutOfSequence must stay 0 for it.
  monitor.Observe(Direction::ToHome, kServer,
                  TunnellingRequest(1, static_cast<std::uint8_t>(total), kGroupWrite));
  const auto after = monitor.TelegramsAfter(total);
  ASSERT_EQ(after.Telegrams.size(), 1U);
  EXPECT_EQ(after.Telegrams[0].Seq, total + 1);
  EXPECT_EQ(monitor.Counters()[0].OutOfSequence, 0U);
}

TEST(TunnelMonitorTest, ForgedChannelsStopAtTheTunnelLimit) {
  TunnelMonitor monitor;
  for (int port = 0; port < 4; ++port) {
    for (int channel = 0; channel < 256; ++channel) {
      monitor.Observe(Direction::ToHome, static_cast<std::uint16_t>(port),
                      TunnellingRequest(static_cast<std::uint8_t>(channel), 0, kGroupWrite));
    }
  }
  // 4 ports by 256 channels make 1024 distinct tunnels. Counter entries stop at kMaxTunnels, yet
  // all 1024 requests are still recorded as telegrams.
  EXPECT_EQ(monitor.Counters().size(), TunnelMonitor::kMaxTunnels);
  EXPECT_EQ(monitor.TelegramsAfter(0).Telegrams.size(), 1024U);
}

// Both directions record while the page reads; ThreadSanitizer watches the ring.
TEST(TunnelMonitorTest, RecordsFromBothDirectionsWhileRead) {
  TunnelMonitor monitor;
  constexpr int kEach = 3000;
  // Counters run 0 to 255 and wrap through the uint8_t cast, where 255 followed by 0 is in
  // sequence. Each direction keeps its own counter, so neither thread's requests count as repeats
  // or out of sequence.
  const auto feed = [&monitor](Direction direction) {
    for (int i = 0; i < kEach; ++i) {
      monitor.Observe(direction, kServer,
                      TunnellingRequest(1, static_cast<std::uint8_t>(i), kGroupWrite));
    }
  };
  std::thread to(feed, Direction::ToHome);
  std::thread from(feed, Direction::FromHome);
  std::uint64_t seen = 0;
  // Polls until seq 6000 is seen; EXPECT_GT shows that each batch continues strictly after the
  // last number read, even while both writers append.
  while (seen < 2 * kEach) {
    const auto batch = monitor.TelegramsAfter(seen);
    for (const auto& t : batch.Telegrams) {
      EXPECT_GT(t.Seq, seen);
      seen = t.Seq;
    }
    std::this_thread::yield();
  }
  to.join();
  from.join();
  const auto counters = monitor.Counters();
  ASSERT_EQ(counters.size(), 1U);
  EXPECT_EQ(counters[0].RequestsToHome, static_cast<std::uint64_t>(kEach));
  EXPECT_EQ(counters[0].RequestsFromHome, static_cast<std::uint64_t>(kEach));
  EXPECT_EQ(counters[0].Repeats + counters[0].OutOfSequence, 0U);
}

}  // namespace
}  // namespace knx_monitor
