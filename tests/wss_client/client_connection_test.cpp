// The relay client's connection life against a real relay: dialling, headers, TLS, losses,
// back-off, giving up on an expired token, keep-alive and stopping.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "support/log_catcher.h"
#include "wss_client/client_harness.h"
#include "wss_client/connection.h"

namespace wss_client {
namespace {

using namespace std::chrono;
using test_support::LogCatcher;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::Harness;
using testing::TestParams;

// ---- headers ----

struct ProtocolCase {
  const char* name;
  int version;
  const char* header;
};

class HeadersTest : public ::testing::TestWithParam<ProtocolCase> {};

// Each case dials once, so exactly one upgrade is recorded. The request must carry the harness
// token as Authorization, the same "1.2" under both application-version headers, the client's own
// ID, and the protocol header the case expects.
TEST_P(HeadersTest, UpgradeRequestCarriesTokenVersionsAndClientID) {
  ClientParams params = TestParams();
  // Only the protocol version differs between cases; every other parameter comes from TestParams.
  params.ProtocolVersion = GetParam().version;
  Harness h({}, params);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  const auto upgrades = h.relay.Upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  const auto& req = upgrades[0];
  EXPECT_EQ(req.Target, "/ws");
  EXPECT_EQ(req.Header("Authorization"), h.Token);
  EXPECT_EQ(req.Header("X-Application-Version"), "1.2");
  EXPECT_EQ(req.Header("X-QX-Application-Version"), "1.2");
  EXPECT_EQ(req.Header("X-Client-ID"), h.client->ID());
  EXPECT_EQ(req.Header("X-QX-Protocol-Version"), GetParam().header);
  // The ID is "wss-" followed by a version-4 UUID: the third group starts with 4 and the fourth
  // with one of 8, 9, a or b.
  EXPECT_THAT(h.client->ID(), ::testing::MatchesRegex("wss-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// Zero and -3 are both expected to be sent as "1", while 2 is sent as "2". A version at or below
// zero therefore falls back to "1" in the header, and a positive one is passed through. Each
// case's name field becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(ProtocolVersions, HeadersTest,
                         ::testing::Values(ProtocolCase{"Zero", 0, "1"},
                                           ProtocolCase{"MinusThree", -3, "1"},
                                           ProtocolCase{"Two", 2, "2"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- TLS ----

TEST(ClientTLSTest, SelfSignedRelayIsRefusedUntilVerificationIsSkipped) {
  LogCatcher logs;
  // The relay serves TLS with a certificate the default parameters do not trust, so every dial
  // fails until verification is switched off.
  Harness h({.TLS = true});
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(logs.WaitFor("wssclient", "WSS client failed to connect", test_support::kEventLimit));
  // A failed first dial leaves the state at connecting rather than moving it to reconnecting,
  // because the client has never connected.
  EXPECT_EQ(h.client->GetConnectionState(), kStateConnecting);
  EXPECT_THAT(
      logs.WithMessage("wssclient", "WSS client failed to connect")[0]["error"].get<std::string>(),
      ::testing::HasSubstr("certificate verify failed"));
  EXPECT_TRUE(h.relay.Upgrades().empty()) << "no upgrade is sent over an unverified channel";

  // The setting is changed while the client keeps retrying, so no new Connect is needed. The next
  // dial in the same loop must pick it up.
  h.client->SetInsecureSkipVerify(true);
  ASSERT_TRUE(h.WaitConnected()) << "the next dial skips verification";
  // The insecure-config line is expected exactly once, for the one dial that succeeds.
  EXPECT_EQ(logs.Count("wssclient", "Using insecure TLS config (certificate validation disabled)"),
            1u);
  EXPECT_EQ(h.relay.Upgrades().size(), 1u);
}

// The relay's certificate comes from an authority the client trusts, so only the name decides.
struct RelayNameCase {
  const char* name;
  const char* subjectAltName;
  bool accepted;
};

class RelayCertificateNameTest : public ::testing::TestWithParam<RelayNameCase> {};

// The relay's certificate is issued by an authority added through ExtraCAPEM, so trust is settled
// and only the subjectAltName can make the handshake fail.
TEST_P(RelayCertificateNameTest, OnlyACertificateForTheDialledHostIsAccepted) {
  LogCatcher logs;
  const test_support::TestAuthority authority;
  ClientParams params = TestParams();
  params.ExtraCAPEM = authority.CertPEM();
  Harness h({.TLS = true, .Certificate = authority.Issue(GetParam().subjectAltName)}, params);
  ASSERT_TRUE(h.Connect());
  // Accepted cases only need to reach connected; the checks below apply to rejected ones.
  if (GetParam().accepted) {
    ASSERT_TRUE(h.WaitConnected());
    return;
  }
  ASSERT_TRUE(logs.WaitFor("wssclient", "WSS client failed to connect", test_support::kEventLimit));
  EXPECT_THAT(
      logs.WithMessage("wssclient", "WSS client failed to connect")[0]["error"].get<std::string>(),
      ::testing::HasSubstr("certificate verify failed"));
  EXPECT_TRUE(h.relay.Upgrades().empty());
  // As with the self-signed relay, a rejected certificate keeps the client in connecting.
  EXPECT_EQ(h.client->GetConnectionState(), kStateConnecting);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayCertificateNameTest,
    ::testing::Values(RelayNameCase{"IssuedForTheAddress", "IP:127.0.0.1", true},
                      RelayNameCase{"IssuedForAnotherName", "DNS:relay.other.invalid", false},
                      RelayNameCase{"IssuedForAnotherAddress", "IP:127.0.0.2", false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ClientTLSTest, FramesTravelOverTLS) {
  ClientParams params = TestParams();
  // Verification is skipped through the parameters before the first dial, rather than through
  // SetInsecureSkipVerify afterwards.
  params.InsecureSkipVerify = true;
  Harness h({.TLS = true}, params);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  // The relay should record one frame of type MessageTypeUDP for this send.
  ASSERT_TRUE(h.client->SendUDPMessage(common::Bytes{0x06, 0x10}));
  ASSERT_TRUE(Eventually([&] { return h.FramesOfType(MessageTypeUDP).size() == 1; }));
  // This frame is four bytes of "home", two type bytes and one content byte. The handler must
  // receive only the content byte, 0xAB.
  h.relay.Send(common::Bytes{'h', 'o', 'm', 'e', 0, 1, 0xAB});
  ASSERT_TRUE(Eventually([&] { return h.handler->Typed().size() == 1; }));
  EXPECT_EQ(h.handler->Typed()[0].Content, common::Bytes{0xAB});
}

// A relay reached by an IPv6 literal, with and without TLS (the certificate names ::1).
TEST(ClientIPv6Test, RelayAtAnIPv6LiteralIsReached) {
  // One authority serves both passes; the certificate it issues names ::1, which matches the IPv6
  // literal the client dials.
  const test_support::TestAuthority authority;
  // The same checks run without and with TLS, and SCOPED_TRACE labels any failure with the scheme.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    ClientParams params = TestParams();
    params.ExtraCAPEM = authority.CertPEM();
    Harness h({.TLS = tls, .Certificate = authority.Issue("IP:::1"), .IPv6 = true}, params);
    EXPECT_TRUE(h.relay.URL().starts_with(tls ? "wss://[::1]:" : "ws://[::1]:"));
    ASSERT_TRUE(h.Connect());
    ASSERT_TRUE(h.WaitConnected());
    ASSERT_EQ(h.relay.Upgrades().size(), 1u);
    // The Host header brackets the IPv6 literal before the port, for example "[::1]:" followed by
    // the relay's port number.
    EXPECT_EQ(h.relay.Upgrades()[0].Header("Host"), "[::1]:" + std::to_string(h.relay.Port()));
  }
}

// ---- losses ----

TEST(ClientReconnectTest, LostConnectionIsRedialledAboutOneSecondLaterFromAttemptOne) {
  LogCatcher logs;
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  // The clock is read before the drop, so the measured gap also covers the time the client needs
  // to notice the loss.
  const auto dropped = steady_clock::now();
  h.relay.DropConnections();
  ASSERT_TRUE(Eventually([&] { return h.relay.Upgrades().size() == 2; }));
  const auto gap = h.relay.Upgrades()[1].Received - dropped;
  EXPECT_GE(gap, 900ms);
  // The 900 ms floor shows the first redial waits about one second rather than dialling at once.
  // The 2500 ms ceiling leaves room for a loaded machine.
  EXPECT_LT(gap, 2500ms);
  ASSERT_TRUE(h.WaitConnected());
  EXPECT_THAT(h.handler->States(),
              ElementsAre(kStateConnecting, kStateConnected, kStateReconnecting, kStateConnected));
  const auto connecting = logs.WithMessage("wssclient", "WSS client connecting");
  ASSERT_EQ(connecting.size(), 2u);
  // The attempt counter on the redial starts at 1, not at 2.
  EXPECT_EQ(connecting[1]["attempt"], 1);
  EXPECT_EQ(logs.Count("wssclient", "Connection lost, will reconnect"), 1u);
  // A dropped socket must be logged as "Connection closed", and no "Read error" line may appear.
  EXPECT_EQ(logs.Count("wssclient", "Connection closed"), 1u)
      << "a dropped socket is not a read error";
  EXPECT_EQ(logs.Count("wssclient", "Read error"), 0u);
}

struct CloseCase {
  std::uint16_t code;
  const char* line;
  const char* level;
};

class CloseCodeTest : public ::testing::TestWithParam<CloseCase> {};

// Each close code is logged under its own line and level, and the client redials in every case.
TEST_P(CloseCodeTest, RelayCloseIsLoggedByCodeAndRedialled) {
  LogCatcher logs;
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  h.relay.Close(GetParam().code);
  ASSERT_TRUE(logs.WaitFor("wssclient", GetParam().line, test_support::kEventLimit));
  EXPECT_EQ(logs.WithMessage("wssclient", GetParam().line)[0]["level"], GetParam().level);
  ASSERT_TRUE(Eventually([&] { return h.relay.Upgrades().size() == 2; }));
  EXPECT_TRUE(h.WaitConnected());
}

// Codes 1000 and 4000 are logged as "Read error" at error level, and 1001 as "Connection closed"
// at debug level. All three lead to a second upgrade.
INSTANTIATE_TEST_SUITE_P(Codes, CloseCodeTest,
                         ::testing::Values(CloseCase{1000, "Read error", "error"},
                                           CloseCase{4000, "Read error", "error"},
                                           CloseCase{1001, "Connection closed", "debug"}),
                         [](const auto& tc) { return std::to_string(tc.param.code); });

// A hostile relay cannot make the client buffer without end: the largest message passes, one
// byte more ends the connection with a line that says why, and the client dials again.
TEST(ClientReconnectTest, OversizedRelayMessageEndsTheConnection) {
  LogCatcher logs;
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  // "home", the type and the content: the largest message the client reads.
  const common::Bytes content(detail::kMaxRelayMessageBytes - 6, 0xAB);
  common::Bytes largest = BuildFrame(MessageTypeUDP, content);
  ASSERT_EQ(largest.size(), detail::kMaxRelayMessageBytes);
  h.relay.Send(largest);
  // The buffer just sent is reused, so this one appended byte makes it one byte over the limit.
  largest.push_back(0);
  h.relay.Send(largest);
  ASSERT_TRUE(logs.WaitFor("wssclient", "Read error", test_support::kEventLimit));
  const auto line = logs.WithMessage("wssclient", "Read error")[0];
  EXPECT_EQ(line["level"], "error");
  // The error text spells out 1048576, so this expectation must change together with
  // kMaxRelayMessageBytes.
  EXPECT_EQ(line["error"], "read: relay message larger than 1048576 bytes, connection closed");
  // Only the frame at the limit reaches the handler; the oversized one is discarded when the
  // connection is closed.
  ASSERT_EQ(h.handler->Typed().size(), 1u) << "the message at the limit was delivered";
  EXPECT_EQ(h.handler->Typed()[0].Content, content);
  ASSERT_TRUE(Eventually([&] { return h.relay.Upgrades().size() == 2; }));
  EXPECT_TRUE(h.WaitConnected());
}

TEST(ClientReconnectTest, RelayKilledAndRestartedOnTheSamePortIsFoundAgain) {
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  // Kill takes the relay down entirely; the client must notice and enter reconnecting before
  // Restart brings it back on the same port.
  h.relay.Kill();
  ASSERT_TRUE(Eventually([&] { return h.client->GetConnectionState() == kStateReconnecting; }));
  h.relay.Restart();
  EXPECT_TRUE(h.WaitConnected());
  // Two upgrades means the client did not give up while the relay was down.
  EXPECT_EQ(h.relay.Upgrades().size(), 2u);
}

TEST(ClientKeepAliveTest, PingsEveryIntervalAndLosesAConnectionWhosePongsStop) {
  ClientParams params = TestParams();
  params.Timing.KeepAliveInterval = 100ms;
  params.Timing.ReadTimeoutAfterPong = 400ms;
  LogCatcher logs;
  Harness h({}, params);
  // The relay answers the first ping and then goes quiet. With a 400 ms read timeout, the
  // connection must be lost by timeout.
  h.relay.SetSessionMode(test_support::SessionMode::kPongOnceThenSilent);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  ASSERT_TRUE(
      logs.WaitFor("wssclient", "Connection lost, will reconnect", test_support::kEventLimit));
  // Exactly one ping is expected to be counted for the first connection.
  EXPECT_EQ(h.relay.PingsReceived(), 1u);
  const auto closed = logs.WithMessage("wssclient", "Connection closed");
  ASSERT_EQ(closed.size(), 1u);
  // The loss is logged as "Connection closed" carrying the read timeout's "i/o timeout", not as a
  // read error.
  EXPECT_THAT(closed[0]["error"].get<std::string>(), ::testing::HasSubstr("i/o timeout"));

  // The relay is switched back to normal before the redial, so the second connection gets answered
  // pings.
  h.relay.SetSessionMode(test_support::SessionMode::kNormal);
  ASSERT_TRUE(Eventually([&] { return h.relay.Upgrades().size() == 2; }));
  ASSERT_TRUE(h.WaitConnected());
  const auto before = h.relay.PingsReceived();
  // At 100 ms apiece, eight pings take about 800 ms, twice the 400 ms read timeout. If the count
  // of two upgrades still holds afterwards, answered pings kept the connection open.
  ASSERT_TRUE(Eventually([&] { return h.relay.PingsReceived() >= before + 8; }))
      << "pings go on while the relay answers";
  EXPECT_EQ(h.relay.Upgrades().size(), 2u) << "a relay that answers keeps the connection";
}

// ---- write time limit ----

ClientParams WriteLimitParams() {
  ClientParams params = TestParams();
  // A 300 ms write limit is short enough for the tests to see it expire.
  params.Timing.WriteTimeout = 300ms;
  return params;
}

TEST(ClientWriteLimitTest, AWriteTheRelayDoesNotTakeEndsTheConnection) {
  ClientParams params = WriteLimitParams();
  // The relay stops reading after its first pong; only the write limit may end the connection.
  params.Timing.KeepAliveInterval = 100ms;
  // With an hour-long read timeout, the read side cannot end the connection during the test, so
  // only the write limit can.
  params.Timing.ReadTimeoutAfterPong = hours(1);
  Harness h({}, params);
  h.relay.SetSessionMode(test_support::SessionMode::kPongOnceThenSilent);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  // Waiting for the one answered ping means the relay has gone silent before the large writes
  // begin.
  ASSERT_TRUE(Eventually([&] { return h.relay.PingsReceived() == 1; }));
  // Frames until the socket buffers between them are full and a write cannot finish.
  const common::Bytes frame(512 * 1024, 0x5a);
  common::Status sent;
  // The loop relies on a default Status testing true. It stops at the first failed send, after at
  // most 256 frames of 512 KiB, which is 128 MiB.
  for (int i = 0; i < 256 && sent; ++i) sent = h.client->SendMessage(frame);
  ASSERT_FALSE(sent) << "every write finished although the relay reads nothing";
  // The failed send reports the write limit, and the loss this causes then triggers a redial.
  EXPECT_THAT(sent.error().Message(), ::testing::HasSubstr("write time limit exceeded"));
  EXPECT_TRUE(Eventually([&] { return h.relay.Upgrades().size() == 2; }))
      << "the client dials again";
}

TEST(ClientWriteLimitTest, WritesSpreadOverLongerThanTheLimitKeepTheConnection) {
  ClientParams params = WriteLimitParams();
  // Keep-alive pings are writes with idle gaps between them; eight span more than twice the
  // limit, so the watch wakes while no write is in progress.
  params.Timing.KeepAliveInterval = 100ms;
  Harness h({}, params);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  // At eight pings 100 ms apart, roughly 800 ms have passed, more than twice the 300 ms limit. The
  // gaps between writes must not count against the limit.
  ASSERT_TRUE(Eventually([&] { return h.relay.PingsReceived() >= 8; }));
  ASSERT_TRUE(h.client->SendUDPMessage(common::Bytes{0x06, 0x10}));
  ASSERT_TRUE(Eventually([&] { return h.FramesOfType(MessageTypeUDP).size() == 1; }));
  // Still one upgrade: no idle gap was mistaken for a stalled write.
  EXPECT_EQ(h.relay.Upgrades().size(), 1u);
  EXPECT_EQ(h.client->GetConnectionState(), kStateConnected);
}

// ---- back-off and giving up ----

TEST(ClientBackoffTest, UnauthorizedWithValidTokenIsRetriedWithBackoff) {
  LogCatcher logs;
  Harness h;
  // The harness token is valid, so a 401 here is treated as a retryable refusal rather than a
  // reason to give up.
  h.relay.RefuseUpgrades(401);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(Eventually([&] { return h.relay.Upgrades().size() == 2; }));
  const auto upgrades = h.relay.Upgrades();
  // The gap between the first two upgrades should be about the first one-second back-off.
  const auto gap = upgrades[1].Received - upgrades[0].Received;
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 2000ms);
  ASSERT_TRUE(Eventually([&] { return h.handler->States().size() == 2; }));
  // The client never connects, so the handler sees connecting twice and never reconnecting.
  EXPECT_THAT(h.handler->States(), ElementsAre(kStateConnecting, kStateConnecting));
  const auto status = logs.WithMessage("wssclient", "Connection response status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status[0]["status_code"], 401);
  // The second wait is logged after the second refusal, so it may follow the upgrade's record.
  ASSERT_TRUE(
      Eventually([&] { return logs.Count("wssclient", "Waiting before reconnect attempt") >= 2; }));
  const auto waits = logs.WithMessage("wssclient", "Waiting before reconnect attempt");
  // The back-off doubles: 1s before the second attempt, 2s before the third.
  EXPECT_EQ(waits[0]["backoff"], "1s");
  EXPECT_EQ(waits[1]["backoff"], "2s");
  // A refusal with a valid token reports no error to the handler, and the client keeps running.
  EXPECT_TRUE(h.handler->Errors().empty());
  EXPECT_TRUE(h.client->IsRunning());
}

TEST(ClientBackoffTest, UnauthorizedAfterTheTokenExpiredGivesUpLeavingTheState) {
  LogCatcher logs;
  Harness h;
  // Valid when dialled, expired by the time the relay answers. The expiry is in whole seconds,
  // so "in 3 s" leaves 2 to 3 s: room for a loaded machine to dial (with "in 1 s" the token could
  // expire before Connect).
  h.SetToken(testing::TokenExpiringIn(3));
  // Holding the answer 4000 ms outlasts the two to three seconds the token has left. The 401
  // therefore arrives after expiry.
  h.relay.SetUpgradeDelay(4000ms);
  h.relay.RefuseUpgrades(401);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(Eventually([&] { return !h.handler->Errors().empty(); }));
  EXPECT_THAT(h.handler->Errors(), ElementsAre("authentication failed: token has expired"));
  // Giving up after the 401 leaves the state at connecting instead of moving it to disconnected.
  EXPECT_EQ(h.client->GetConnectionState(), kStateConnecting);
  EXPECT_TRUE(h.client->IsTerminallyDisconnected());
  EXPECT_FALSE(h.client->IsRunning());
  EXPECT_EQ(logs.Count("wssclient",
                       "Received 401 Unauthorized and token is expired, terminating client "
                       "completely"),
            1u);
  // The 300 ms pause gives a redial time to happen; a single upgrade afterwards shows the client
  // really stopped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.relay.Upgrades().size(), 1u);
}

class ExpiredTokenTest : public ::testing::TestWithParam<std::string> {};

// The names are chosen by index and must stay in the same order as the three tokens given to
// INSTANTIATE_TEST_SUITE_P.
std::string ExpiredTokenCaseName(const ::testing::TestParamInfo<std::string>& param) {
  constexpr std::array<const char*, 3> kNames = {"NoExp", "TextExp", "PastExp"};
  return kNames.at(param.index);
}

TEST_P(ExpiredTokenTest, NeverDialsAndGivesUpDisconnected) {
  Harness h;
  h.SetToken(GetParam());
  // Connect may already report the raised lifetime: the check comes before any dial.
  (void)h.Connect();
  ASSERT_TRUE(Eventually([&] { return !h.handler->Errors().empty(); }));
  EXPECT_THAT(h.handler->Errors(), ElementsAre("authentication token has expired"));
  // Unlike the 401 case above, a token rejected before any dial moves the state to disconnected.
  EXPECT_EQ(h.client->GetConnectionState(), kStateDisconnected);
  EXPECT_TRUE(h.client->IsTerminallyDisconnected());
  EXPECT_FALSE(h.client->IsRunning());
  EXPECT_TRUE(h.relay.Upgrades().empty());

  // A later Connect with a good token starts afresh.
  h.SetToken(testing::TokenExpiringIn(3600));
  // After the terminal state, this Connect must clear the terminal flag and dial with the new
  // token.
  h.Connect();
  EXPECT_FALSE(h.client->IsTerminallyDisconnected());
  EXPECT_TRUE(h.WaitConnected());
}

// The three tokens are one with no exp claim, one whose exp is a string rather than a number, and
// one that expired five seconds ago. All of them must be treated as expired.
INSTANTIATE_TEST_SUITE_P(Tokens, ExpiredTokenTest,
                         ::testing::Values(testing::MakeToken({{"sub", "no exp"}}),
                                           testing::MakeToken({{"exp", "4102444800"}}),
                                           testing::TokenExpiringIn(-5)),
                         ExpiredTokenCaseName);

TEST(ClientBackoffTest, TokenExpiredAfterLossGivesUpWithItsOwnError) {
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  // The token is swapped while the client is connected, so the expiry is found only when it
  // prepares to redial.
  h.SetToken(testing::TokenExpiringIn(-1));
  h.relay.DropConnections();
  ASSERT_TRUE(Eventually([&] { return !h.handler->Errors().empty(); }));
  EXPECT_THAT(h.handler->Errors(),
              ElementsAre("authentication token has expired, cannot reconnect"));
  EXPECT_EQ(h.client->GetConnectionState(), kStateDisconnected);
  // 1500 ms outlasts the one-second first back-off, so a redial would have shown up as a second
  // upgrade.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(h.relay.Upgrades().size(), 1u);
}

TEST(ClientBackoffTest, FailingTokenGetterCountsAsFailedAttempt) {
  LogCatcher logs;
  Harness h;
  int calls = 0;
  // The getter fails on its first call and returns the harness token afterwards. The failure costs
  // one attempt, and only the second attempt reaches the relay.
  ASSERT_TRUE(h.client->Connect([&]() -> common::Result<std::string> {
    if (++calls == 1) return common::Fail(common::Error("no token yet"));
    return h.Token;
  }));
  EXPECT_TRUE(h.WaitConnected());
  EXPECT_EQ(logs.Count("wssclient", "Failed to get auth token"), 1u);
  EXPECT_EQ(h.relay.Upgrades().size(), 1u);
}

// ---- Connect and Stop ----

TEST(ClientLifecycleTest, ConnectTwiceRunsOneLoop) {
  LogCatcher logs;
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  // The pause gives a second loop, if one had started, time to dial and log.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.relay.Upgrades().size(), 1u);
  // Only one "connecting" line and one upgrade may appear after the two Connect calls.
  EXPECT_EQ(logs.Count("wssclient", "WSS client connecting"), 1u);
}

TEST(ClientLifecycleTest, ConnectReturnsPromptly) {
  Harness h;
  // With the upgrade held for 2 s, Connect can only return quickly if it leaves the dial to run in
  // the background.
  h.relay.SetUpgradeDelay(2000ms);
  const auto start = steady_clock::now();
  ASSERT_TRUE(h.Connect());
  EXPECT_LT(steady_clock::now() - start, 1500ms) << "inside the 2 s upgrade";
  EXPECT_EQ(h.client->GetConnectionState(), kStateConnecting);
}

TEST(ClientLifecycleTest, StopClosesWithCode1000AndConnectAfterStopReconnects) {
  Harness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  ASSERT_TRUE(h.client->Stop());
  EXPECT_FALSE(h.client->IsRunning());
  EXPECT_FALSE(h.client->IsConnected());
  EXPECT_EQ(h.client->GetConnectionState(), kStateDisconnected);
  ASSERT_TRUE(Eventually([&] { return !h.relay.CloseCodes().empty(); }));
  // Stop closes the socket with code 1000, and the relay records only that code.
  EXPECT_THAT(h.relay.CloseCodes(), ElementsAre(1000));
  EXPECT_TRUE(h.client->Stop()) << "stopping twice is fine";

  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected());
  EXPECT_EQ(h.relay.Upgrades().size(), 2u);
  // The Connect after Stop is reported as reconnecting, not connecting, because the client has
  // connected before.
  EXPECT_THAT(h.handler->States(),
              ElementsAre(kStateConnecting, kStateConnected, kStateDisconnected, kStateReconnecting,
                          kStateConnected));
}

TEST(ClientLifecycleTest, StopDuringBackoffReturnsPromptly) {
  LogCatcher logs;
  Harness h;
  // The relay is down from the start, so every dial fails and the client keeps backing off.
  h.relay.Kill();
  ASSERT_TRUE(h.Connect());
  // Two logged waits mean the client has entered the 2 s wait, so Stop must interrupt that wait.
  ASSERT_TRUE(
      Eventually([&] { return logs.Count("wssclient", "Waiting before reconnect attempt") == 2; }));
  const auto start = steady_clock::now();
  ASSERT_TRUE(h.client->Stop());
  // Well inside the 2 s wait it interrupts, with room for a loaded machine.
  EXPECT_LT(steady_clock::now() - start, 1000ms);
  EXPECT_EQ(h.client->GetConnectionState(), kStateDisconnected);
  EXPECT_EQ(logs.Count("wssclient", "WSS client stopping due to context cancellation"), 1u);
}

TEST(ClientLifecycleTest, StopDuringADialEndsTheDial) {
  Harness h;
  h.relay.SetUpgradeDelay(10000ms);
  ASSERT_TRUE(h.Connect());
  // The recorded upgrade shows the dial has reached the relay; the 10 s delay keeps it there when
  // Stop is called.
  ASSERT_TRUE(Eventually([&] { return h.relay.Upgrades().size() == 1; }));
  const auto start = steady_clock::now();
  ASSERT_TRUE(h.client->Stop());
  EXPECT_LT(steady_clock::now() - start, 5000ms) << "well inside the 10 s upgrade";
  EXPECT_EQ(h.client->GetConnectionState(), kStateDisconnected);
}

TEST(ClientLifecycleTest, RaisingTheParentLifetimeStopsTheClient) {
  Harness h;
  Lifetime parent;
  // The client is tied to a parent lifetime it does not own; raising that lifetime must stop the
  // client just as Stop does.
  ASSERT_TRUE(h.client->Connect([&]() -> common::Result<std::string> { return h.Token; }, parent));
  ASSERT_TRUE(h.WaitConnected());
  parent.Raise();
  EXPECT_TRUE(Eventually([&] { return !h.client->IsRunning(); }));
  // The session is closed with code 1000, and the relay ends up with no open sessions.
  EXPECT_TRUE(Eventually([&] { return h.relay.OpenSessions() == 0; }));
  EXPECT_TRUE(Eventually([&] { return h.client->GetConnectionState() == kStateDisconnected; }));
  ASSERT_TRUE(Eventually([&] { return !h.relay.CloseCodes().empty(); }));
  EXPECT_THAT(h.relay.CloseCodes(), ElementsAre(1000));

  ASSERT_TRUE(h.Connect()) << "a fresh lifetime replaces the raised one";
  EXPECT_TRUE(h.WaitConnected());
}

TEST(ClientLifecycleTest, StateChangesAreLoggedOnlyWhenTheyChange) {
  LogCatcher logs;
  Harness h;
  // Each 503 refusal reports connecting to the handler again, but the state itself does not
  // change.
  h.relay.RefuseUpgrades(503);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(Eventually([&] { return h.handler->States().size() == 2; }));
  const auto changes = logs.WithMessage("wssclient", "Connection state changed");
  // The handler sees two connecting reports, but only the first, disconnected to connecting, is a
  // real change, so it is the only one logged.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["level"], "info");
  EXPECT_EQ(changes[0]["old_state"], kStateDisconnected);
  EXPECT_EQ(changes[0]["new_state"], kStateConnecting);
  EXPECT_EQ(changes[0]["client_id"], h.client->ID());
  // The log line carries an empty traceID field.
  EXPECT_EQ(changes[0]["traceID"], "");
}

TEST(ClientLifecycleTest, IsRunningAndIsConnectedLogTheirAnswer) {
  LogCatcher logs;
  Harness h;
  // Both queries are made before any Connect, so each returns false and logs one debug line with
  // the client ID and its flags.
  EXPECT_FALSE(h.client->IsRunning());
  EXPECT_FALSE(h.client->IsConnected());
  const auto id = h.client->ID();
  EXPECT_EQ(logs.Count("wssclient", "DEBUG WSS IsRunning: Client " + id +
                                        " returning false (running=false, stopCalled=false)"),
            1u);
  EXPECT_EQ(logs.Count("wssclient", "DEBUG WSS IsConnected: Client " + id +
                                        " returning false (connected=false, running=false)"),
            1u);
}

}  // namespace
}  // namespace wss_client
