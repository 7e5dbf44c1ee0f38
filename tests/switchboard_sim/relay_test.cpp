/*
 * Tests the simulator's relay through the application's own relay client: latency pings, session
 * listing in /status, peer notifications, ending sessions, malformed frames and restarting on the
 * same port. Status and SessionIDs read the /status JSON over plain HTTP. Each test connects
 * clients with sim_test::Connect and polls with WaitFor until the relay's effects show in the
 * recorded messages or in /status.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/base/token_claims.h"
#include "sim_client.h"
#include "wss_client/frame_content.h"
#include "wss_client/time_parse.h"

namespace {

using nlohmann::json;
using sim_test::Http;
using sim_test::StartSim;
using sim_test::WaitFor;

// Uses EXPECT rather than ASSERT, so a bad answer is reported and parsing still runs; json::parse
// throws on a body that is not JSON.
json Status(const switchboard_sim::Simulator& sim) {
  const auto answer = Http(sim.Port(), "GET", "/status");
  EXPECT_EQ(answer.Status, 200u);
  EXPECT_EQ(answer.ContentType, "application/json");
  return json::parse(answer.Body);
}

// Ids come in the order /status lists them; the tests take index 0 and 1 to be the first and
// second connections.
std::vector<std::string> SessionIDs(const switchboard_sim::Simulator& sim) {
  std::vector<std::string> ids;
  const json status = Status(sim);
  for (const auto& s : status["sessions"]) ids.push_back(s["id"].get<std::string>());
  return ids;
}

TEST(Relay, AnswersLatencyPingsAndReportsTheTableWithUserAndDevice) {
  const auto sim = StartSim();
  const auto c = sim_test::Connect(*sim, /*pings=*/true);
  // With pings every 50 ms the client fills a table of two entries: its own and one with the
  // device role.
  ASSERT_TRUE(WaitFor([&] { return c.Client->GetLatencyInfo().size() == 2; }));

  const auto ids = SessionIDs(*sim);
  ASSERT_EQ(ids.size(), 1u);
  const auto self = c.Client->GetSelfLatencyInfo();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->TunnelID, ids[0]);
  EXPECT_GE(self->Latency, 0);
  EXPECT_NE(self->LastSeen, common::kZeroTime);
  const auto table = c.Client->GetLatencyInfo();
  EXPECT_TRUE(
      std::any_of(table.begin(), table.end(), [](const auto& e) { return e.Role == "device"; }));

  const json session = Status(*sim)["sessions"][0];
  EXPECT_TRUE(session["latency_ms"].is_number());
  // More than one frame each way, since pings repeat while the test waits.
  EXPECT_GT(session["frames_in"].get<int>(), 1);
  EXPECT_GT(session["frames_out"].get<int>(), 1);
  EXPECT_GT(session["bytes_in"].get<int>(), 0);
  EXPECT_GT(session["bytes_out"].get<int>(), 0);
  EXPECT_TRUE(wss_client::ParseRFC3339(session["opened_at"].get<std::string>()).has_value());
}

TEST(Relay, ListsSessionsWithTheClientIDFromMetadata) {
  const auto sim = StartSim();
  const auto c = sim_test::Connect(*sim);
  json session = Status(*sim)["sessions"][0];
  // Before any metadata the client id is empty, and latency is null because this client runs no
  // pings.
  EXPECT_EQ(session["client_id"], "");
  EXPECT_TRUE(session["latency_ms"].is_null());

  wss_client::Metadata metadata = {{"app", "test"}};
  ASSERT_TRUE(c.Client->SendMetadata(metadata).has_value());
  // Metadata makes the relay record the client's own ID. The device field must match the
  // DeviceUUID claim of a freshly fetched token, since every token of a run names the same home.
  ASSERT_TRUE(WaitFor([&] { return Status(*sim)["sessions"][0]["client_id"] == c.Client->ID(); }));
  const auto claims = controller::ExtractTokenClaims(sim_test::GetToken(*sim));
  EXPECT_EQ(Status(*sim)["sessions"][0]["device"], claims->DeviceUUID);
}

TEST(Relay, NotifiesPeersOfTheSameHomeWhenOthersComeAndGo) {
  const auto sim = StartSim();
  const auto first = sim_test::Connect(*sim);
  auto second = sim_test::Connect(*sim);
  const auto ids = SessionIDs(*sim);
  ASSERT_EQ(ids.size(), 2u);

  auto events = [&] {
    std::vector<json> out;
    for (const auto& m : first.Received->OfType(wss_client::MessageTypeNotify)) {
      out.push_back(json::parse(common::AsText(m.Content)));
    }
    return out;
  };
  // The first session hears exactly one event, the second's arrival, with its tunnel id and the
  // user role.
  ASSERT_TRUE(WaitFor([&] { return events().size() == 1; }));
  EXPECT_EQ(events()[0]["eventType"], "connect");
  EXPECT_EQ(events()[0]["data"]["tunnelId"], ids[1]);
  EXPECT_EQ(events()[0]["data"]["role"], "user");
  EXPECT_TRUE(wss_client::ParseRFC3339(events()[0]["time"].get<std::string>()).has_value());

  // Stopping the second client must produce a disconnect event at the first, carrying a reason.
  second.Client->Stop();
  ASSERT_TRUE(WaitFor([&] { return events().size() == 2; }));
  EXPECT_EQ(events()[1]["eventType"], "disconnect");
  EXPECT_EQ(events()[1]["data"]["tunnelId"], ids[1]);
  EXPECT_TRUE(events()[1]["data"].contains("reason"));
  // The one who left never heard of itself.
  EXPECT_TRUE(second.Received->OfType(wss_client::MessageTypeNotify).empty());
}

// Three ways to end sessions: one session over HTTP, all sessions over HTTP, and a direct
// EndAllSessions call.
enum class EndBy { kSessionRoute, kEndAllRoute, kSignalPath };

class EndSession : public testing::TestWithParam<EndBy> {};

TEST_P(EndSession, SendsADisconnectFrameThenCloses) {
  const auto sim = StartSim();
  const auto c = sim_test::Connect(*sim);
  const auto other = sim_test::Connect(*sim);
  const auto ids = SessionIDs(*sim);
  ASSERT_EQ(ids.size(), 2u);
  switch (GetParam()) {
    case EndBy::kSessionRoute:
      // ids[0] is the first connection, c; only c should get a notice on this route.
      EXPECT_EQ(Http(sim->Port(), "POST", "/admin/sessions/" + ids[0] + "/end").Status, 200u);
      break;
    case EndBy::kEndAllRoute:
      EXPECT_EQ(Http(sim->Port(), "POST", "/admin/sessions/end-all").Status, 200u);
      break;
    case EndBy::kSignalPath:
      sim->EndAllSessions();
      break;
  }
  ASSERT_TRUE(
      WaitFor([&] { return !c.Received->OfType(wss_client::MessageTypeDisconnect).empty(); }));
  const auto notice =
      json::parse(common::AsText(c.Received->OfType(wss_client::MessageTypeDisconnect)[0].Content));
  // The notice carries exactly reason and issuedAt, as the size check below enforces; issuedAt
  // must lie within a minute of now.
  EXPECT_EQ(notice["reason"], "ended by relay");
  const auto issued = wss_client::ParseRFC3339(notice["issuedAt"].get<std::string>());
  ASSERT_TRUE(issued.has_value());
  EXPECT_LT(common::Clock::now() - *issued, std::chrono::minutes(1));
  EXPECT_EQ(notice.size(), 2u);

  // Either end-all path closes both sessions and notifies both clients. The single-session route
  // leaves only ids[1] open and the other client without a notice.
  const bool all = GetParam() != EndBy::kSessionRoute;
  ASSERT_TRUE(WaitFor([&] {
    const auto open = SessionIDs(*sim);
    return all ? open.empty() : open == std::vector<std::string>{ids[1]};
  }));
  EXPECT_EQ(other.Received->OfType(wss_client::MessageTypeDisconnect).size(), all ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, EndSession,
                         testing::Values(EndBy::kSessionRoute, EndBy::kEndAllRoute,
                                         EndBy::kSignalPath));

TEST(Relay, SurvivesMalformedFramesAndKeepsAnswering) {
  const auto sim = StartSim();
  const auto c = sim_test::Connect(*sim);
  // Well-formed frames start with lowercase "home" and a two-byte type; each entry breaks one
  // thing, as its comment says.
  const std::vector<common::Bytes> junk = {
      {0x01, 0x02},                                  // too short
      {'H', 'o', 'm', 'e', 0x00, 0x02, 0, 0, 0, 1},  // wrong safety bytes
      {'h', 'o', 'm', 'e', 0x00, 0x03, 0x01},        // latency report of 1 byte
      {'h', 'o', 'm', 'e', 0x00, 0x01, 0x7f, 0x00},  // routing header cut short
      {'h', 'o', 'm', 'e', 0x00, 0x04, '{', '"'},    // broken metadata
      {'h', 'o', 'm', 'e', 0x00, 0x06, 0xff},        // disconnect notice that is not JSON
      {'h', 'o', 'm', 'e', 0xff, 0xff},              // unknown type
  };
  for (const auto& frame : junk) ASSERT_TRUE(c.Client->SendMessage(frame).has_value());
  // Still served: a latency report of 1500 µs comes back in the table.
  ASSERT_TRUE(c.Client->SendMessage(wss_client::BuildLatencyFrame(1500)).has_value());
  ASSERT_TRUE(WaitFor([&] {
    const auto self = c.Client->GetSelfLatencyInfo();
    return self && self->Latency == 1500;
  }));
  // The 1500 µs report reads back as 1.5 ms in /status.
  EXPECT_EQ(Status(*sim)["sessions"][0]["latency_ms"], 1.5);
  // Every junk frame still counts as received: 7 junk frames plus the latency frame give 8.
  EXPECT_EQ(Status(*sim)["sessions"][0]["frames_in"], junk.size() + 1);
}

TEST(Relay, StopsWithCloseAndRestartsOnTheSamePortAtOnce) {
  auto sim = StartSim();
  const std::uint16_t port = sim->Port();
  const auto c = sim_test::Connect(*sim);
  // Stop must close the client's connection, and the client must notice.
  sim->Stop();
  EXPECT_TRUE(WaitFor([&] { return !c.Client->IsConnected(); }));

  switchboard_sim::Options options;
  // Starting on the old port right away only works if Stop released it; otherwise Start fails and
  // the assert prints its message.
  options.Listen = switchboard_sim::ParseIPv4Endpoint("127.0.0.1:" + std::to_string(port)).value();
  options.PIN = "123456";
  auto again = switchboard_sim::Simulator::Start(options, [](std::string_view) {});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->Port(), port);
  EXPECT_EQ(Http(port, "GET", "/status").Status, 200u);
}

}  // namespace
