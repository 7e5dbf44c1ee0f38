// What the relay client sends and receives over a real relay: frames, latency pings and tables,
// byte counters, the request-response exchange and the handler's view of received frames.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/log_catcher.h"
#include "wss_client/client_harness.h"
#include "wss_client/errors.h"
#include "wss_client/frame_content.h"

namespace wss_client {
namespace {

using namespace std::chrono;
using common::AsBytes;
using common::Bytes;
using test_support::LogCatcher;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::Harness;
using testing::TestParams;

Bytes Frame(std::uint16_t type, std::string_view content) {
  return BuildFrame(type, AsBytes(content));
}

std::string ContentText(const Bytes& frame) {
  return std::string(frame.begin() + 6, frame.end());
}

ClientParams PingingParams() {
  ClientParams params = TestParams();
  params.PingParams = PingParams{true, 100ms, 10min};
  return params;
}

// ---- sending ----

TEST(ClientSendTest, SendOperationsBuildTheirFrames) {
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  ASSERT_TRUE(h.client->SendUDPMessage(Bytes{0x06, 0x10}));
  ASSERT_TRUE(h.client->SendAddressedUDPMessage("127.0.0.1:3671", Bytes{0x06}));
  ASSERT_TRUE(h.client->SendKNXDiscovery(AsBytes("{}")));
  ASSERT_TRUE(h.client->SendDisconnect(AsBytes("bye")));
  ASSERT_TRUE(h.client->SendRawMessage(Bytes{'r', 'a', 'w'}));
  const common::Time issued = common::Time(seconds(1'700'000'000)) + 250ms;
  ASSERT_TRUE(h.client->SendDisconnectWithData(issued, "user"));
  ASSERT_TRUE(Eventually([&] { return h.relay.Frames().size() == 6; }));
  const auto frames = h.relay.Frames();
  EXPECT_EQ(frames[0], Frame(1, "\x06\x10"));
  EXPECT_EQ(frames[1], Frame(1, "127.0.0.1:3671|\x06"));
  EXPECT_EQ(frames[2], Frame(5, "{}"));
  EXPECT_EQ(frames[3], Frame(6, "bye"));
  EXPECT_EQ(frames[4], (Bytes{'r', 'a', 'w'}));
  EXPECT_EQ(frames[5], Frame(6, R"({"issuedAt":")" + common::FormatRFC3339Nano(issued) +
                                    R"(","reason":"user"})"));
}

TEST(ClientSendTest, MetadataGetsClientIDAndTimestampInKeyOrder) {
  LogCatcher logs;
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  Metadata metadata{{"zeta", 1}, {"client_id", "caller"}, {"alpha", "a"}};
  const auto before = common::UnixSeconds(common::Clock::now());
  ASSERT_TRUE(h.client->SendMetadata(metadata));
  EXPECT_EQ(metadata.at("client_id"), h.client->ID()) << "the caller's map is filled in";
  ASSERT_TRUE(Eventually([&] { return h.FramesOfType(MessageTypeMetadata).size() == 1; }));
  const std::string json = ContentText(h.FramesOfType(MessageTypeMetadata)[0]);
  const auto ts = metadata.at("timestamp").get<std::int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_EQ(json, R"({"alpha":"a","client_id":")" + h.client->ID() + R"(","timestamp":)" +
                      std::to_string(ts) + R"(,"zeta":1})");
  const auto logged = logs.WithMessage("wssclient", "Sending metadata");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["metadata"]["zeta"], 1);
}

TEST(ClientSendTest, MetadataThatCannotBeEncodedIsRefused) {
  Harness h;
  Metadata metadata{{"bad", std::string("\xFF\xFE")}};
  auto sent = h.client->SendMetadata(metadata);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), ::testing::StartsWith("marshal metadata: "));
}

TEST(ClientSendTest, SendingWithoutRunningOrConnectionFailsWithTheirErrors) {
  Harness h;
  auto not_running = h.client->SendMessage(Bytes{1});
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().Message(),
            "WSS client " + h.client->ID() + " is not running: client is not running");
  EXPECT_TRUE(common::Is(not_running.error(), ErrClientNotRunning));

  h.relay.SetUpgradeDelay(5000ms);
  ASSERT_TRUE(h.Connect());
  auto no_conn = h.client->SendUDPMessage(Bytes{1});
  ASSERT_FALSE(no_conn);
  EXPECT_EQ(no_conn.error().Message(),
            "WSS client " + h.client->ID() + " has no active connection: invalid");
  EXPECT_TRUE(common::Is(no_conn.error(), ErrInvalid));
}

TEST(ClientSendTest, AddressedSendWithoutConnectionRetriesForAbout600ms) {
  LogCatcher logs;
  Harness h;
  h.relay.SetUpgradeDelay(5000ms);
  ASSERT_TRUE(h.Connect());
  const auto start = steady_clock::now();
  auto sent = h.client->SendAddressedUDPMessage("udp", Bytes{0x06, 0x10});
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_GE(took, 580ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(sent.error().Message(), "failed to send message after 3 attempts: WSS client " +
                                        h.client->ID() + " has no active connection: invalid");
  const auto retries = logs.WithMessage("wssclient", "Retrying send");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["attempt"], 2);
  EXPECT_EQ(retries[1]["attempt"], 3);
  EXPECT_EQ(retries[1]["max_retries"], 3);
  EXPECT_EQ(retries[1]["address"], "udp");
  EXPECT_EQ(logs.Count("wssclient", "Failed to send message"), 3u);
}

TEST(ClientSendTest, AddressedSendOnStoppedClientFailsAtOnce) {
  Harness h;
  const auto start = steady_clock::now();
  auto sent = h.client->SendAddressedUDPMessage("udp", Bytes{1});
  ASSERT_FALSE(sent);
  EXPECT_LT(steady_clock::now() - start, 400ms) << "without the 600 ms of retries";
  EXPECT_TRUE(common::Is(sent.error(), ErrClientNotRunning));
}

TEST(ClientSendTest, ProtocolSelfTestSendsFourFramesInOrder) {
  ClientParams params = TestParams();
  params.ProtocolVersion = 0;
  Harness h({}, params);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  ASSERT_TRUE(h.client->TestTypedProtocol());
  ASSERT_TRUE(Eventually([&] { return h.relay.Frames().size() == 4; }));
  const auto frames = h.relay.Frames();
  const auto meta = nlohmann::json::parse(ContentText(frames[0]));
  EXPECT_EQ(frames[0][5], 4);
  EXPECT_EQ(meta["test"], true);
  EXPECT_EQ(meta["protocol"], "typed");
  EXPECT_EQ(meta["version"], 1);
  EXPECT_EQ(meta["message"], "This is a test of the typed protocol");
  EXPECT_EQ(meta["client_id"], h.client->ID());
  EXPECT_EQ(frames[1][5], 2);
  EXPECT_THAT(ContentText(frames[1]), ::testing::MatchesRegex("ping-[0-9]+"));
  EXPECT_EQ(frames[2], Frame(1, "This is a test UDP message"));
  EXPECT_EQ(frames[3][5], 5);
  EXPECT_THAT(ContentText(frames[3]),
              ::testing::MatchesRegex(R"(\{"knx_discovery": true, "interfaces": \["eth0"\], )"
                                      R"("timestamp": "[0-9T:+Z-]+"\})"));
}

// ---- request and response ----

TEST(ClientExchangeTest, ReturnsTheNextFrameAndRestoresTheHandler) {
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  auto reply = std::async(std::launch::async, [&] {
    return h.client->SendAndReceiveTypedMessage(5, AsBytes("question"), 3s);
  });
  ASSERT_TRUE(Eventually([&] { return h.FramesOfType(5).size() == 1; }));
  EXPECT_EQ(h.FramesOfType(5)[0], Frame(5, "question"));
  h.relay.Send(Frame(MessageTypePing, std::string("\0\0\0\x63", 4)));  // consumed by the client
  h.relay.Send(Frame(9, "answer"));
  auto content = reply.get();
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(*content, Bytes(AsBytes("answer").begin(), AsBytes("answer").end()));
  // The original handler saw the answer too and gets the frames that follow.
  h.relay.Send(Frame(1, "after"));
  ASSERT_TRUE(Eventually([&] { return h.handler->Typed().size() == 2; }));
  EXPECT_EQ(h.handler->Typed()[0].Type, 9);
  EXPECT_EQ(h.handler->Typed()[1].Type, 1);
}

TEST(ClientExchangeTest, TimesOutWithoutAnswer) {
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  const auto start = steady_clock::now();
  auto content = h.client->SendAndReceiveTypedMessage(4, AsBytes("{}"), 200ms);
  ASSERT_FALSE(content);
  EXPECT_GE(steady_clock::now() - start, 200ms);
  EXPECT_EQ(content.error().Message(), "waiting for response: operation timed out");
  EXPECT_TRUE(common::Is(content.error(), ErrOperationTimedOut));
}

// ---- receiving ----

TEST(ClientReceiveTest, HandlerSeesFramesOtherThanPongsAndLatencyTables) {
  LogCatcher logs;
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  h.relay.Send(Frame(1, "udp"));
  h.relay.Send(Frame(4, R"({"k":"v"})"));
  h.relay.Send(Frame(3, "[]"));
  h.relay.Send(Frame(2, std::string("\0\0\0\x01", 4)));
  h.relay.Send(Bytes{'j', 'u', 'n', 'k'});
  h.relay.SendText(std::string("home\x00\x07{}", 8));
  ASSERT_TRUE(Eventually([&] { return h.handler->Typed().size() == 3; }));
  std::this_thread::sleep_for(100ms);
  const auto typed = h.handler->Typed();
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0].Type, 1);
  EXPECT_EQ(typed[1].Type, 4);
  EXPECT_EQ(typed[2].Type, 7) << "text messages are read like binary ones";
  EXPECT_EQ(h.handler->Raw().size(), 3u);
  ASSERT_EQ(h.handler->MetadataSeen().size(), 1u);
  EXPECT_EQ(h.handler->MetadataSeen()[0].at("k"), "v");
  EXPECT_EQ(logs.Count("wssclient", "Failed to parse typed message"), 1u);
  EXPECT_EQ(logs.Count("wssclient", "Received pong message"), 1u);
  EXPECT_EQ(logs.Count("wssclient", "Received latency message"), 1u);
  EXPECT_EQ(h.client->GetBytesReceived(), 9u + 15u + 8u + 10u + 4u + 8u);
}

TEST(ClientReceiveTest, HandleTypedMessageLogsByType) {
  LogCatcher logs;
  Harness h;
  struct Case {
    std::uint16_t type;
    std::string content;
    const char* message;
    const char* level;
  };
  const std::vector<Case> cases = {
      {1, "abc", "Received UDP message", "debug"},
      {3, "[]", "Received latency data", "debug"},
      {4, R"({"a": [1, 2]})", "Received metadata", "debug"},
      {5, "{}", "Received KNX discovery data", "debug"},
      {6, "", "Received disconnect notification from server", "info"},
      {7, "{}", "Received unknown message type", "debug"},
      {9, "", "Received unknown message type", "debug"},
  };
  for (const auto& c : cases) {
    const auto handled = h.client->HandleTypedMessage(Frame(c.type, c.content));
    EXPECT_TRUE(handled.Handled);
    EXPECT_EQ(handled.Type, c.type);
    EXPECT_EQ(std::string(handled.Content.begin(), handled.Content.end()), c.content);
  }
  for (const auto& c : cases) {
    const auto lines = logs.WithMessage("wssclient", c.message);
    ASSERT_FALSE(lines.empty()) << c.message;
    EXPECT_EQ(lines[0]["level"], c.level);
    EXPECT_EQ(lines[0]["client_id"], h.client->ID());
  }
  EXPECT_EQ(logs.WithMessage("wssclient", "Received UDP message")[0]["contentSize"], 3);
  EXPECT_EQ(logs.WithMessage("wssclient", "Received metadata")[0]["metadata"],
            nlohmann::json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(logs.WithMessage("wssclient", "Received unknown message type")[1]["msgType"], 9);

  const auto bad = h.client->HandleTypedMessage(Bytes{'h', 'o'});
  EXPECT_FALSE(bad.Handled);
  EXPECT_EQ(bad.Type, 0);
  EXPECT_TRUE(bad.Content.empty());
}

// ---- latency ----

TEST(ClientLatencyTest, PingsAreAnsweredTimedAndReported) {
  LogCatcher logs;
  Harness h({.EchoLatencyPings = true}, PingingParams());
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  ASSERT_TRUE(Eventually([&] { return h.FramesOfType(MessageTypeLatency).size() >= 2; }));
  const auto pings = h.FramesOfType(MessageTypePing);
  EXPECT_EQ(pings[0], BuildPingFrame(0)) << "the first ping goes out at once, with ID 0";
  EXPECT_EQ(pings[1], BuildPingFrame(1));
  EXPECT_EQ(logs.Count("wssclient", "Sent initial latency ping"), 1u);
  const auto calculated = logs.WithMessage("wssclient", "Calculated latency");
  ASSERT_FALSE(calculated.empty());
  EXPECT_EQ(calculated[0]["ping_id"], 0);
  const std::int64_t latency_us = calculated[0]["latency_us"];
  EXPECT_EQ(latency_us, calculated[0]["rtt_us"].get<std::int64_t>() / 2);
  EXPECT_EQ(calculated[0]["latency"], ComputeLatency(microseconds(latency_us * 2)).Text);
  EXPECT_EQ(h.FramesOfType(MessageTypeLatency)[0], BuildLatencyFrame(latency_us))
      << "the report carries the measured one-way latency";
  EXPECT_TRUE(Eventually([&] { return h.client->GetPingStats().first <= 1; }));
}

TEST(ClientLatencyTest, OddPongsAreLoggedAndDropped) {
  LogCatcher logs;
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  h.relay.Send(Frame(MessageTypePing, std::string("\0\0\x01", 3)));
  h.relay.Send(Frame(MessageTypePing, std::string("\0\0\x03\xE7", 4)));
  ASSERT_TRUE(
      logs.WaitFor("wssclient", "Received pong for unknown ping ID", test_support::kEventLimit));
  EXPECT_EQ(logs.WithMessage("wssclient", "Received pong for unknown ping ID")[0]["ping_id"], 999);
  const auto short_pong =
      logs.WithMessage("wssclient", "Received invalid pong payload (too short)");
  ASSERT_EQ(short_pong.size(), 1u);
  EXPECT_EQ(short_pong[0]["contentLen"], 3);
  EXPECT_TRUE(h.FramesOfType(MessageTypeLatency).empty());
  EXPECT_TRUE(h.handler->Typed().empty());
}

TEST(ClientLatencyTest, PingLoopEndsWithItsConnection) {
  LogCatcher logs;
  Harness h({}, PingingParams());
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  h.relay.DropConnections();
  ASSERT_TRUE(logs.WaitFor("wssclient", "Ping loop exited", test_support::kEventLimit));
  ASSERT_TRUE(Eventually([&] { return h.relay.Upgrades().size() == 2; }));
  ASSERT_TRUE(h.WaitConnected());
  ASSERT_TRUE(logs.WaitFor("wssclient", "Sent initial latency ping", test_support::kEventLimit));
  const auto before = h.FramesOfType(MessageTypePing).size();
  std::this_thread::sleep_for(600ms);
  const auto sent = h.FramesOfType(MessageTypePing).size() - before;
  // One loop at 100 ms sends about six pings in 600 ms; a loop left over from the first
  // connection would double that.
  EXPECT_GE(sent, 3u);
  EXPECT_LE(sent, 8u);
  EXPECT_EQ(logs.Count("wssclient", "Ping loop exited"), 1u);
  EXPECT_EQ(logs.Count("wssclient", "Skip sending ping while disconnected"), 0u);
}

TEST(ClientLatencyTest, LatencyTablesReplaceEachOther) {
  LogCatcher logs;
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  h.relay.Send(Frame(3, R"([{"tunnelId":"t1","role":"home","latencyUs":800,)"
                        R"("lastSeen":"2026-12-15T12:00:00Z"},)"
                        R"({"tunnelId":"t2","role":"user","latencyUs":1500,)"
                        R"("lastSeen":"2026-12-15T12:00:01Z"}])"));
  ASSERT_TRUE(Eventually([&] { return h.client->GetLatencyInfo().size() == 2; }));
  EXPECT_EQ(h.client->GetSelfLatencyInfo()->TunnelID, "t2");
  EXPECT_EQ(h.client->FindTunnelLatency("t1")->Latency, 800);
  EXPECT_FALSE(h.client->FindTunnelLatency("t3"));

  h.relay.Send(Frame(3, R"({"tunnelId":"t9"})"));
  ASSERT_TRUE(logs.WaitFor("wssclient", "Failed to parse latency data as JSON array",
                           test_support::kEventLimit));
  EXPECT_EQ(h.client->GetLatencyInfo().size(), 2u) << "a broken table keeps the old one";

  h.relay.Send(Frame(3, "[]"));
  ASSERT_TRUE(Eventually([&] { return h.client->GetLatencyInfo().empty(); }));
  EXPECT_FALSE(h.client->GetSelfLatencyInfo());
}

TEST(ClientLatencyTest, MissingUserTunnelReportsADisconnectToTheHandler) {
  ClientParams params = TestParams();
  params.LatencyDisconnectTimeout = 1s;
  Harness h({}, params);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  h.relay.Send(Frame(3, R"([{"tunnelId":"u","role":"user"}])"));
  h.relay.Send(Frame(3, R"([{"tunnelId":"h","role":"home"}])"));
  ASSERT_TRUE(Eventually([&] { return h.client->FindTunnelLatency("h").has_value(); }));
  EXPECT_TRUE(h.handler->Typed().empty()) << "the user tunnel was seen just now";
  std::this_thread::sleep_for(1200ms);
  h.relay.Send(Frame(3, R"([{"tunnelId":"h","role":"User"}])"));
  ASSERT_TRUE(Eventually([&] { return h.handler->Typed().size() == 1; }));
  EXPECT_EQ(h.handler->Typed()[0].Type, MessageTypeDisconnect);
  EXPECT_TRUE(h.handler->Typed()[0].Content.empty());
}

// ---- traffic ----

TEST(ClientTrafficTest, CountersFollowSendsKeepAlivePingsReadsAndTheClose) {
  ClientParams params = TestParams();
  params.Timing.KeepAliveInterval = 150ms;
  Harness h({}, params);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  ASSERT_TRUE(h.client->SendUDPMessage(Bytes(10, 0x55)));
  EXPECT_EQ(h.client->GetBytesSent() % 10, 6u) << "16 bytes of frame plus whole pings";
  ASSERT_TRUE(Eventually([&] { return h.relay.PingsReceived() >= 2; }));
  h.relay.Send(Bytes(20, 'x'));
  ASSERT_TRUE(Eventually([&] { return h.client->GetBytesReceived() == 20; }));
  ASSERT_TRUE(h.client->Stop());
  EXPECT_EQ(h.client->GetBytesSent(), 16 + 10 * h.relay.PingsReceived() + 16);
  EXPECT_EQ(h.client->GetBytesReceived(), 20u);
}

TEST(ClientTrafficTest, RatesAreSampledAndLoggedWhileConnected) {
  LogCatcher logs;
  ClientParams params = TestParams();
  params.Timing.RateSampleInterval = 200ms;
  params.Timing.TrafficLogInterval = 100ms;
  Harness h({}, params);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  ASSERT_TRUE(h.client->SendUDPMessage(Bytes(2042, 0)));
  ASSERT_TRUE(Eventually([&] { return h.client->GetSendRate() == 2048; }));
  EXPECT_EQ(h.client->GetTrafficStats().SendRate, "2.00 KB/s");
  EXPECT_EQ(h.client->GetTrafficStats().TotalSent, "2.00 KB");
  ASSERT_TRUE(Eventually([&] { return h.client->GetSendRate() == 0; }));
  ASSERT_TRUE(logs.WaitFor("wssclient", "Traffic statistics", test_support::kEventLimit));
  const auto line = logs.WithMessage("wssclient", "Traffic statistics").back();
  EXPECT_EQ(line["total_sent"], "2.00 KB");
  EXPECT_TRUE(line.contains("receive_rate"));
}

}  // namespace
}  // namespace wss_client
