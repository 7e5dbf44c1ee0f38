/*
 * Tests the simulator's chaos frames and its admin session routes. The first two tests check
 * ChaosFrames and EndsSession directly. They require the output to depend only on count, seed and
 * sample, to go through the kinds in turn and never to end a session, and they require short,
 * untyped, unknown-type and still-parsing mutated frames to appear often. The relay tests start a
 * simulator with a connected client, drive the /admin/sessions routes over HTTP and read /status.
 * They check that a chaos flood leaves the session up, that bad ids and counts are rejected, and
 * that a silenced session is replaced once the client's keep-alive rule gives up on it.
 */
#include "switchboard_sim/chaos.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/base64.h"
#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "sim_client.h"
#include "wss_client/typed_message.h"

namespace {

using nlohmann::json;
using sim_test::Http;
using sim_test::WaitFor;
using switchboard_sim::ChaosFrames;
using switchboard_sim::ChaosKind;

// Only the "home" prefix is checked, not the type bytes, so frames of every type count as typed;
// frames under 6 bytes never do.
bool Typed(const common::Bytes& frame) {
  return frame.size() >= 6 && frame[0] == 'h' && frame[1] == 'o' && frame[2] == 'm' &&
         frame[3] == 'e';
}

std::uint16_t TypeOf(const common::Bytes& frame) {
  // Big-endian type from bytes 4 and 5, so the frame needs at least 6 bytes; for example, 0x00
  // 0x06 gives 6.
  return static_cast<std::uint16_t>(frame[4] << 8 | frame[5]);
}

TEST(ChaosFrames, CoverEveryKindInTurnAndNeverEndTheSession) {
  const auto sample = knx_fixtures::Load("search_response");
  // Asks for 300 frames of each kind; the same seed must give the same frames, and another seed
  // must give different ones.
  const auto frames = ChaosFrames(switchboard_sim::kChaosKinds * 300, 7, sample);
  ASSERT_EQ(frames.size(), switchboard_sim::kChaosKinds * 300);
  EXPECT_EQ(frames, ChaosFrames(frames.size(), 7, sample));
  EXPECT_NE(frames, ChaosFrames(frames.size(), 8, sample));

  // The typed kinds carry the type they are about.
  const std::map<ChaosKind, std::uint16_t> types = {
      {ChaosKind::kShortRouting, wss_client::MessageTypeUDP},
      {ChaosKind::kRandomRouting, wss_client::MessageTypeUDP},
      {ChaosKind::kLoopbackRouting, wss_client::MessageTypeUDP},
      {ChaosKind::kBadPong, wss_client::MessageTypePing},
      {ChaosKind::kBadLatency, wss_client::MessageTypeLatency},
      {ChaosKind::kBadMetadata, wss_client::MessageTypeMetadata},
      {ChaosKind::kBadDiscovery, wss_client::MessageTypeKNXDiscovery},
      {ChaosKind::kBadNotify, wss_client::MessageTypeNotify},
  };
  std::size_t too_short = 0, bad_safety = 0, unknown_type = 0, parsing_mutations = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& frame = frames[i];
    ASSERT_FALSE(switchboard_sim::EndsSession(frame)) << "frame " << i;
    // Frame i was built for kind i modulo the number of kinds, which is how every kind is covered
    // in turn.
    const auto kind = static_cast<ChaosKind>(i % switchboard_sim::kChaosKinds);
    if (const auto it = types.find(kind); it != types.end()) {
      ASSERT_TRUE(Typed(frame)) << "frame " << i;
      EXPECT_EQ(TypeOf(frame), it->second) << "frame " << i;
    }
    if (kind == ChaosKind::kBadSafetyBytes) {
      EXPECT_FALSE(Typed(frame)) << "frame " << i;
    }
    if (kind == ChaosKind::kUnknownType) {
      // The known types are taken as 1 to 7 here, so an unknown-type frame must carry 0 or a type
      // above 7.
      EXPECT_TRUE(TypeOf(frame) == 0 || TypeOf(frame) > 7) << "frame " << i;
    }
    // These totals count by shape, not by kind, so any kind whose frame turns out short, untyped
    // or of unknown type adds to them.
    too_short += frame.size() < 6;
    bad_safety += frame.size() >= 6 && !Typed(frame);
    unknown_type += Typed(frame) && (TypeOf(frame) == 0 || TypeOf(frame) > 7);
    // Mutated search responses that still parse reach the application's discovery handling.
    if (kind == ChaosKind::kBadDiscovery) {
      // Parsing skips the 6-byte header and does not throw on bad JSON; the result is then not an
      // object, and such frames are skipped.
      const json item = json::parse(frame.begin() + 6, frame.end(), nullptr, false);
      if (!item.is_object() || !item.contains("data") || !item["data"].is_string()) continue;
      const auto data = common::Base64Decode(item["data"].get<std::string>());
      // Only decoded data that differs from the sample and still parses counts as a mutation that
      // reaches discovery handling.
      if (data && *data != sample && knx_discovery::discovery::ParseDiscoveryResponse(*data)) {
        ++parsing_mutations;
      }
    }
  }
  // Lower bounds on these counts, so each category must turn up often, not just once.
  EXPECT_GT(too_short, 50u);
  EXPECT_GT(bad_safety, 200u);
  EXPECT_GT(unknown_type, 200u);
  EXPECT_GT(parsing_mutations, 5u);
}

TEST(ChaosFrames, EndsSessionSpotsOnlyValidTypeSixFrames) {
  // Only the exact lower-case prefix with type bytes 0 and 6 ends a session, with or without a
  // payload; a different high byte, a capital letter or a missing byte does not.
  const std::vector<std::pair<common::Bytes, bool>> cases = {
      {{'h', 'o', 'm', 'e', 0, 6}, true},  {{'h', 'o', 'm', 'e', 0, 6, '{', '}'}, true},
      {{'h', 'o', 'm', 'e', 1, 6}, false}, {{'H', 'o', 'm', 'e', 0, 6}, false},
      {{'h', 'o', 'm', 'e', 0}, false},
  };
  for (const auto& [frame, ends] : cases) EXPECT_EQ(switchboard_sim::EndsSession(frame), ends);
}

// Throws unless /status lists exactly one session, so a test fails if the client's session was
// replaced or duplicated.
std::string OnlySession(const switchboard_sim::Simulator& sim) {
  const json status = json::parse(Http(sim.Port(), "GET", "/status").Body);
  if (status["sessions"].size() != 1) throw std::runtime_error("not one session");
  return status["sessions"][0]["id"].get<std::string>();
}

TEST(Relay, ChaosRouteFloodsASessionThatStaysUp) {
  const auto sim = sim_test::StartSim();
  const auto c = sim_test::Connect(*sim);
  const std::string id = OnlySession(*sim);
  const auto answer =
      Http(sim->Port(), "POST", "/admin/sessions/" + id + "/chaos?seed=3&count=600");
  ASSERT_EQ(answer.Status, 200u) << answer.Body;
  EXPECT_EQ(answer.Body, "sent 600\n");

  // Without a home interface the built sample is mutated; the client hands on every frame that
  // decodes, other than pongs and latency tables.
  std::size_t handed_on = 0;
  // Replays seed 3 with an empty sample to predict how many of the simulator's frames the client
  // passes on.
  for (const auto& frame : ChaosFrames(600, 3, {})) {
    handed_on += Typed(frame) && TypeOf(frame) != wss_client::MessageTypePing &&
                 TypeOf(frame) != wss_client::MessageTypeLatency;
  }
  EXPECT_TRUE(WaitFor([&] { return c.Received->Count() == handed_on; }))
      << c.Received->Count() << " of " << handed_on;
  EXPECT_TRUE(c.Client->IsConnected());
  EXPECT_EQ(OnlySession(*sim), id);
  const json status = json::parse(Http(sim->Port(), "GET", "/status").Body);
  // Checked as at least rather than equal, leaving room for frames sent besides the flood.
  EXPECT_GE(status["sessions"][0]["frames_out"].get<int>(), 600);
}

TEST(Relay, SessionRoutesRejectUnknownSessionsAndBadCounts) {
  const auto sim = sim_test::StartSim();
  const auto c = sim_test::Connect(*sim);
  const std::string id = OnlySession(*sim);
  // Unknown ids, an empty id and unknown actions give 404; a non-numeric count, a count of 1000001
  // or a negative seed gives 400.
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"/admin/sessions/nobody/chaos", 404},
      {"/admin/sessions/nobody/silence", 404},
      {"/admin/sessions/" + id + "/chaos?count=ten", 400},
      {"/admin/sessions/" + id + "/chaos?count=1000001", 400},
      {"/admin/sessions/" + id + "/chaos?count=5&seed=-1", 400},
      {"/admin/sessions/" + id + "/dance", 404},
      {"/admin/sessions//chaos", 404},
  };
  for (const auto& [target, status] : cases) {
    EXPECT_EQ(Http(sim->Port(), "POST", target).Status, status) << target;
  }
  // None of the rejected requests may disturb the client's real session.
  EXPECT_TRUE(c.Client->IsConnected());
}

TEST(Relay, SilentSessionIsLostByTheKeepAliveRuleAndRedialled) {
  const auto sim = sim_test::StartSim();
  wss_client::Timings fast;
  fast.KeepAliveInterval = std::chrono::milliseconds(100);
  fast.ReadTimeoutAfterPong = std::chrono::milliseconds(400);
  fast.ReconnectDelay = std::chrono::milliseconds(100);
  // Latency pings every 50 ms end the relay's read in progress soon after it goes silent.
  const auto c = sim_test::Connect(*sim, /*pings=*/true, fast);
  const std::string id = OnlySession(*sim);
  auto status = [&] { return json::parse(Http(sim->Port(), "GET", "/status").Body); };
  // Two answered WebSocket pings show the keep-alive exchange is running before the silence
  // starts.
  ASSERT_TRUE(WaitFor([&] { return status()["sessions"][0]["websocket_pings"].get<int>() >= 2; }));

  // Answered pings keep the session: well past the read limit, still the same one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(OnlySession(*sim), id);
  ASSERT_TRUE(c.Client->IsConnected());

  // Once silenced, the session stops answering and the client's read limit passes, so the client
  // redials. /status then lists the old silent session first and the new one second.
  ASSERT_EQ(Http(sim->Port(), "POST", "/admin/sessions/" + id + "/silence").Status, 200u);
  ASSERT_TRUE(WaitFor([&] { return status()["sessions"].size() == 2; }));
  const json sessions = status()["sessions"];
  EXPECT_EQ(sessions[0]["id"], id);
  EXPECT_EQ(sessions[0]["silent"], true);
  EXPECT_NE(sessions[1]["id"], id);
  EXPECT_EQ(sessions[1]["silent"], false);
  EXPECT_TRUE(WaitFor([&] { return c.Client->IsConnected(); }));
}

}  // namespace
