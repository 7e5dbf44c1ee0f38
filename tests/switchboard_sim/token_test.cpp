/*
 * Tests the simulator's token server and the relay's token check: the claims a token carries, its
 * HS256 signature under a key file, the HTTP answers of each route, and which Authorization
 * headers the WebSocket upgrade accepts. KeyFile writes a known key to a temporary file for
 * options.KeyFile, so the tests sign and verify with the simulator's own key. The parameterised
 * suites start a fresh simulator for each case.
 */
#include "switchboard_sim/token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "controller/base/token_claims.h"
#include "sim_client.h"

namespace {

using sim_test::Http;
using sim_test::StartSim;

constexpr std::string_view kTokenPath = "/api/remote-access/pinwarden/connection-details";
// Written as raw bytes by KeyFile; the same text signs the tokens Signed makes with it.
constexpr std::string_view kKey = "a key only this test and its simulator know";

// The name carries the process id, so separate test processes do not share a file. The temporary
// stream is flushed and closed at the end of its statement, before the path is returned.
std::string KeyFile() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("switchboard-sim-key-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << kKey;
  return path.string();
}

TEST(TokenServer, IssuesASignedTokenWithEveryClaimTheApplicationReads) {
  switchboard_sim::Options options;
  options.KeyFile = KeyFile();
  options.DeviceVersion = "2.7";
  options.DeviceProtocolVersion = 3;
  options.Country = "AT";
  options.RelayName = "relay-vienna";
  options.TokenLifetimeSeconds = 600;
  const auto sim = StartSim(options);
  const std::string token = sim_test::GetToken(*sim);

  const auto claims = controller::ExtractTokenClaims(token);
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  EXPECT_EQ(claims->RelayAPI, "ws://127.0.0.1:" + std::to_string(sim->Port()));
  EXPECT_EQ(claims->RelayCountry, "AT");
  EXPECT_EQ(claims->RelayName, "relay-vienna");
  EXPECT_EQ(claims->DeviceInfo.HomeVersion, "2.7");
  EXPECT_EQ(claims->DeviceInfo.HomeProtocol, 3);
  EXPECT_EQ(claims->CallerIP, "127.0.0.1");
  for (const std::string* text :
       {&claims->DeviceUUID, &claims->DeviceToProjectUUID, &claims->ProjectUUID,
        &claims->ProjectName, &claims->UserUUID, &claims->Role, &claims->ConnectionType,
        &claims->DeviceInfo.SerialNumber, &claims->OrganizationUUID}) {
    EXPECT_FALSE(text->empty());
  }
  // A lifetime of 600 s shows up as exactly the gap between Expiration and IssuedAt.
  EXPECT_EQ(claims->Expiration - claims->IssuedAt, std::chrono::seconds(600));
  EXPECT_FALSE(controller::IsExpired(*claims));

  // The relay's own check: the right key passes, any other fails.
  EXPECT_TRUE(switchboard_sim::VerifyHS256(token, kKey, common::Clock::now()).has_value());
  EXPECT_FALSE(switchboard_sim::VerifyHS256(token, "another key", common::Clock::now()));

  // Every token of a run names the same home, so that sessions are peers of one tunnel.
  const auto again = controller::ExtractTokenClaims(sim_test::GetToken(*sim));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->DeviceToProjectUUID, claims->DeviceToProjectUUID);
}

TEST(TokenServer, NamesTheRelayByTheGivenHost) {
  switchboard_sim::Options options;
  options.RelayHost = "relay.office.test";
  const auto sim = StartSim(options);
  const auto claims = controller::ExtractTokenClaims(sim_test::GetToken(*sim));
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  // RelayHost changes only the host in the token's RelayAPI; BaseURL still names the loopback
  // listen address.
  EXPECT_EQ(claims->RelayAPI, "ws://relay.office.test:" + std::to_string(sim->Port()));
  EXPECT_EQ(sim->BaseURL(), "http://127.0.0.1:" + std::to_string(sim->Port()));
}

struct HttpCase {
  std::string_view name;
  std::string_view method;
  std::string_view target;
  std::string body;
  unsigned status;
  std::string_view answer;  // a part of the body
};

class Routes : public testing::TestWithParam<HttpCase> {};

// Each case only checks that the body contains c.answer; an empty answer matches any body.
TEST_P(Routes, Answer) {
  const auto sim = StartSim();
  const auto& c = GetParam();
  const auto answer = Http(sim->Port(), c.method, c.target, c.body);
  EXPECT_EQ(answer.Status, c.status);
  EXPECT_NE(answer.Body.find(c.answer), std::string::npos) << answer.Body;
}

// A wrong PIN, one under the key "pin" instead of "PIN", and a number instead of a string all get
// 401 with the same text. Unparsable JSON gets 400, and a 100 KiB body gets 413.
INSTANTIATE_TEST_SUITE_P(
    Plain, Routes,
    testing::Values(
        HttpCase{"WrongPIN", "POST", kTokenPath, R"({"PIN":"000000"})", 401, "invalid PIN\n"},
        HttpCase{"MissingPIN", "POST", kTokenPath, R"({"pin":"123456"})", 401, "invalid PIN\n"},
        HttpCase{"PINNotText", "POST", kTokenPath, R"({"PIN":123456})", 401, "invalid PIN\n"},
        HttpCase{"BadJSON", "POST", kTokenPath, R"({"PIN":)", 400, ""},
        HttpCase{"RightPIN", "POST", kTokenPath, R"({"PIN":"123456"})", 200, R"({"token":")"},
        HttpCase{"TokenRouteByGet", "GET", kTokenPath, "", 404, ""},
        HttpCase{"Unknown", "GET", "/nothing", "", 404, ""},
        HttpCase{"UnknownAdmin", "POST", "/admin/sessions/no-such-id/end", "", 404, ""},
        HttpCase{"WsWithoutUpgrade", "GET", "/ws", "", 400, ""},
        HttpCase{"TooLarge", "POST", kTokenPath, std::string(100 * 1024, 'x'), 413, ""},
        HttpCase{"Status", "GET", "/status", "", 200, R"("sessions":[])"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Tokens come back as application/json and refusals as text/plain. Only the first 10 characters
// are compared, so a charset parameter may follow.
TEST(TokenServer, AnswersTokensAsJSONAndRefusalsAsText) {
  const auto sim = StartSim();
  EXPECT_EQ(Http(sim->Port(), "POST", kTokenPath, R"({"PIN":"123456"})").ContentType,
            "application/json");
  EXPECT_EQ(Http(sim->Port(), "POST", kTokenPath, R"({"PIN":"1"})").ContentType.substr(0, 10),
            "text/plain");
}

// Tokens made with the simulator's key (or not), each presented at the upgrade.
struct UpgradeCase {
  std::string_view name;
  std::function<std::string(const std::string& valid)> header;  // "" sends no header
  unsigned status;
};

// Signs fresh claims for a random home. A lifetime of -10 gives a token that expired 10 s before
// it was issued.
std::string Signed(double lifetime, std::string_view key) {
  switchboard_sim::TokenSettings settings;
  settings.LifetimeSeconds = lifetime;
  return switchboard_sim::SignHS256(
      switchboard_sim::BuildClaims(settings, switchboard_sim::HomeIdentity::Random(), "127.0.0.1",
                                   common::Clock::now()),
      key);
}

class Upgrade : public testing::TestWithParam<UpgradeCase> {};

// Each case gets a simulator using the test key and a valid token fetched from it; an empty header
// string sends no Authorization at all.
TEST_P(Upgrade, ChecksTheTokenSignatureAndExpiry) {
  switchboard_sim::Options options;
  options.KeyFile = KeyFile();
  const auto sim = StartSim(options);
  const std::string header = GetParam().header(sim_test::GetToken(*sim));
  std::vector<std::pair<std::string, std::string>> headers;
  if (!header.empty()) headers.emplace_back("Authorization", header);
  EXPECT_EQ(sim_test::UpgradeStatus(sim->Port(), headers), GetParam().status);
}

// Bare and Bearer-prefixed tokens are both accepted. A token the test signs itself with the same
// key passes too, although it names a random home.
INSTANTIATE_TEST_SUITE_P(
    Tokens, Upgrade,
    testing::Values(
        UpgradeCase{"Bare", [](const std::string& valid) { return valid; }, 101},
        UpgradeCase{"Bearer", [](const std::string& valid) { return "Bearer " + valid; }, 101},
        UpgradeCase{"None", [](const std::string&) { return std::string(); }, 401},
        UpgradeCase{"Garbage", [](const std::string&) { return std::string("not.a.token"); }, 401},
        UpgradeCase{"OtherKey", [](const std::string&) { return Signed(600, "other key"); }, 401},
        UpgradeCase{"Expired", [](const std::string&) { return Signed(-10, kKey); }, 401},
        UpgradeCase{"SameKeyFresh", [](const std::string&) { return Signed(600, kKey); }, 101},
        UpgradeCase{"PayloadSwapped",
                    [](const std::string& valid) {
                      // A valid signature over another payload.
                      const std::string other = Signed(600, "other key");
                      // Keeps the valid token's header and signature and puts the other token's
                      // dot-prefixed middle part between them, so the signature no longer covers
                      // the payload.
                      const auto dot = valid.find('.');
                      const auto other_dot = other.find('.');
                      return valid.substr(0, dot) +
                             other.substr(other_dot, other.rfind('.') - other_dot) +
                             valid.substr(valid.rfind('.'));
                    },
                    401}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
