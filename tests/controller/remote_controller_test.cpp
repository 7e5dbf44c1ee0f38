/*
 * Tests RemoteController, which turns a home token into a binding connected to the relay named in
 * the token. It runs against a TestRelay that records WebSocket upgrades and frames and can send
 * frames back. Each test gives the controller a token from MakeToken and waits until
 * ListActiveBindings shows the binding connected. It then checks listings and details, replacement
 * by a newer token, disconnects from either side, expiry handling, metadata, and error kinds for
 * unknown ids. A parameterised table also checks how FixRelayScheme maps relay URLs to ws and wss.
 */
#include "controller/bindings/remote_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/text.h"
#include "controller/base/errors.h"
#include "controller/relay/relay_scheme.h"
#include "controller/relay/wss_client_component.h"
#include "support/test_relay.h"
#include "support/tokens.h"
#include "wss_client/client.h"
#include "wss_client/typed_message.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An unsigned token for a home on the given relay.
std::string MakeToken(const std::string& relay, const std::string& device, double iat,
                      double exp = 4102444800) {
  // iat orders tokens for the same device: a later iat replaces the binding, and an equal one is
  // refused.
  json payload = {
      {"iat", iat},
      {"exp", exp},
      {"role", "integrator"},
      {"device",
       {{"DeviceUUID", device},
        {"KNXRemoteAccessVersion", "1.2"},
        {"KNXRemoteAccessProtocolVersion", 1}}},
      {"project", {{"Name", "Villa"}}},
      {"user", {{"FirstName", "Ada"}, {"LastName", "Lo"}, {"Email", "ada@example.invalid"}}}};
  // With an empty relay, the token has no relay claim at all.
  if (!relay.empty())
    payload["relay"] = {{"API", relay}, {"Country", "de"}, {"RelayName", "Frankfurt"}};
  return test_support::UnsignedToken(payload);
}

struct SchemeCase {
  std::string given;
  std::string fixed;
};

class RelaySchemeTest : public testing::TestWithParam<SchemeCase> {};

TEST_P(RelaySchemeTest, SchemeBecomesWebSocket) {
  EXPECT_EQ(FixRelayScheme(GetParam().given), GetParam().fixed);
}

// https becomes wss and http becomes ws, a URL without a scheme gets wss, and ws or wss URLs are
// kept as they are.
INSTANTIATE_TEST_SUITE_P(Table, RelaySchemeTest,
                         testing::Values(SchemeCase{"https://relay.example.invalid/base",
                                                    "wss://relay.example.invalid/base"},
                                         SchemeCase{"http://127.0.0.1:9000", "ws://127.0.0.1:9000"},
                                         SchemeCase{"relay.example.invalid:443",
                                                    "wss://relay.example.invalid:443"},
                                         SchemeCase{"ws://127.0.0.1:1", "ws://127.0.0.1:1"},
                                         SchemeCase{"wss://a.invalid", "wss://a.invalid"}));

class RemoteControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The first argument points at a port no one listens on; the bindings in these tests dial the
    // relay named in their token.
    controller_ = RemoteController::New("ws://127.0.0.1:1", "1.2", {}, 0, true);
  }
  // gtest runs TearDown after failed assertions too, so Stop is called in every test.
  void TearDown() override { controller_->Stop(); }

  // Given as http, which FixRelayScheme's table shows becomes ws.
  std::string RelayURL() const { return "http://127.0.0.1:" + std::to_string(relay_.Port()); }

  // The one binding of the table once its relay connection is up.
  json ConnectedBinding() {
    json found;
    // Polls the list for up to 10s and keeps the last binding marked connected. It returns null on
    // timeout, which callers check with is_null.
    EXPECT_TRUE(relay_.WaitFor(
        [&] {
          const json list = controller_->ListActiveBindings();
          for (const auto& b : list) {
            if (b["connection_state"] == "connected") found = b;
          }
          return !found.is_null();
        },
        10s));
    return found;
  }

  // The type-6 frames the relay received.
  std::vector<std::string> DisconnectReasons() const {
    std::vector<std::string> reasons;
    for (const auto& frame : relay_.Frames()) {
      auto message = wss_client::NewTypedMessage(frame);
      if (message && message->Type == wss_client::MessageTypeDisconnect) {
        // The reason field of each disconnect frame's JSON content, or empty when it is absent.
        reasons.push_back(json::parse(message->Content).value("reason", ""));
      }
    }
    return reasons;
  }

  test_support::TestRelay relay_;
  ControllerPtr controller_;
};

TEST_F(RemoteControllerTest, ConnectDialsTokenRelayWithHeadersAndListsBinding) {
  const std::string token = MakeToken(RelayURL(), "dev-1", 1000);
  ASSERT_TRUE(controller_->ConnectToRelay(token, false));
  const json binding = ConnectedBinding();
  ASSERT_FALSE(binding.is_null());
  EXPECT_EQ(binding["device_uuid"], "dev-1");
  EXPECT_EQ(binding["role"], "integrator");
  EXPECT_EQ(binding["is_expired"], false);
  EXPECT_EQ(binding["disconnect_reason"], "");
  EXPECT_EQ(binding["server_count"], 0);
  // The card's lines from the token.
  EXPECT_EQ(binding["project_name"], "Villa");
  EXPECT_EQ(binding["user_first_name"], "Ada");
  EXPECT_EQ(binding["user_last_name"], "Lo");
  EXPECT_EQ(binding["user_email"], "ada@example.invalid");
  EXPECT_EQ(binding["relay_name"], "Frankfurt");
  EXPECT_EQ(binding["relay_country"], "de");
  EXPECT_EQ(binding["insecure_skip_verify"], false);
  EXPECT_EQ(binding["unencrypted"], false) << "a relay on this machine";
  // An exact field count catches fields added to or dropped from the listing.
  EXPECT_EQ(binding.size(), 22u);

  const auto upgrades = relay_.Upgrades();
  ASSERT_FALSE(upgrades.empty());
  // The controller upgrades at /ws and sends the token in the Authorization header.
  EXPECT_EQ(upgrades[0].Target, "/ws");
  EXPECT_NE(upgrades[0].Header("Authorization").find(token), std::string::npos);

  auto details = controller_->GetBindingDetails(binding["id"]);
  ASSERT_TRUE(details) << details.error().Message();
  // A new binding has received no discovery yet, so the times are placeholders and there are no
  // UDP servers.
  EXPECT_EQ((*details)["last_discovery_received"], "never");
  EXPECT_EQ((*details)["time_since_last_discovery"], "N/A");
  EXPECT_EQ((*details)["project_name"], "Villa");
  EXPECT_EQ((*details)["relay_country"], "de");
  EXPECT_EQ((*details)["udp_servers"], json::array());
  // Traffic stats are filled in even before any traffic.
  EXPECT_NE((*details)["traffic_stats"]["tx"], "N/A");
  EXPECT_EQ(details->size(), 20u);
}

TEST_F(RemoteControllerTest, OneConnectionPerDeviceNewerTokenReplaces) {
  ASSERT_TRUE(controller_->ConnectToRelay(MakeToken(RelayURL(), "dev-1", 1000), false));
  const json first = ConnectedBinding();
  ASSERT_FALSE(first.is_null());

  // An equal iat for the same device is refused with ErrAlreadyExists and leaves the first binding
  // in place.
  const auto same = controller_->ConnectToRelay(MakeToken(RelayURL(), "dev-1", 1000), false);
  ASSERT_FALSE(same);
  EXPECT_TRUE(common::Is(same.error(), ErrAlreadyExists));
  EXPECT_THAT(same.error().Message(), testing::HasSubstr("has newer or same token"));

  // A later iat replaces the binding: one entry with a new id remains, and the relay gets a
  // disconnect frame naming the old id.
  ASSERT_TRUE(controller_->ConnectToRelay(MakeToken(RelayURL(), "dev-1", 2000), false));
  const json list = controller_->ListActiveBindings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0]["id"], first["id"]);
  ASSERT_TRUE(relay_.WaitFor([&] { return !DisconnectReasons().empty(); }, 5s));
  EXPECT_EQ(DisconnectReasons()[0], "Disconnecting binding " + first["id"].get<std::string>());
}

TEST_F(RemoteControllerTest, RelayDisconnectKeepsBindingUntilRemoved) {
  ASSERT_TRUE(controller_->ConnectToRelay(MakeToken(RelayURL(), "dev-2", 1000), false));
  const json binding = ConnectedBinding();
  ASSERT_FALSE(binding.is_null());
  const std::string id = binding["id"];

  // A connected binding cannot be cleaned up directly.
  const auto refused = controller_->CleanupSpecificBinding(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "cleanup connected binding " + id + " - disconnect it first: invalid");

  // A disconnect frame from the relay ends the connection with reason peer, while the binding
  // stays listed.
  relay_.Send(wss_client::BuildFrame(wss_client::MessageTypeDisconnect, common::AsBytes("bye")));
  ASSERT_TRUE(relay_.WaitFor(
      [&] { return controller_->ListActiveBindings()[0]["disconnect_reason"] == "peer"; }, 5s));
  // The end is done once its client is stopped and unregistered; a test that ended before would
  // leave that task waiting on I/O threads that the exit has already stopped.
  ASSERT_TRUE(relay_.WaitFor(
      [&] { return controller_->LifecycleManager().ListComponents().empty(); }, 10s));
  const json kept = controller_->ListActiveBindings()[0];
  EXPECT_EQ(kept["wss_client"], "");
  EXPECT_EQ(kept["connection_state"], "disconnected");
  EXPECT_EQ(kept["is_connected"], false);

  // Looking up the client now fails with ErrDisconnected rather than ErrNotFound.
  const auto lookup = controller_->getWSSClientForBinding(id);
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(common::Is(lookup.error(), ErrDisconnected));
  // The relay is not told about a binding it ended itself.
  EXPECT_TRUE(DisconnectReasons().empty());

  // Cleanup removes the one disconnected binding, and a second pass finds nothing.
  EXPECT_EQ(controller_->CleanupDisconnectedBindings(), 1);
  EXPECT_EQ(controller_->CleanupDisconnectedBindings(), 0);
  EXPECT_TRUE(controller_->ListActiveBindings().empty());
}

TEST_F(RemoteControllerTest, UserDisconnectNotifiesRelayAndRemoves) {
  ASSERT_TRUE(controller_->ConnectToRelay(MakeToken(RelayURL(), "dev-3", 1000), false));
  const json binding = ConnectedBinding();
  ASSERT_FALSE(binding.is_null());
  const std::string id = binding["id"];
  // A user disconnect removes the binding and its component before returning, then tells the relay
  // and closes the session.
  ASSERT_TRUE(controller_->DisconnectFromRelay(id));
  EXPECT_TRUE(controller_->ListActiveBindings().empty());
  EXPECT_TRUE(controller_->LifecycleManager().ListComponents().empty());
  ASSERT_TRUE(relay_.WaitFor([&] { return DisconnectReasons().size() == 1; }, 5s));
  EXPECT_TRUE(relay_.WaitFor([&] { return relay_.OpenSessions() == 0; }, 5s));

  // A second disconnect of the same id fails as not found.
  const auto again = controller_->DisconnectFromRelay(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "binding with ID " + id + ": not found");
}

TEST_F(RemoteControllerTest, ExpiredConnectedBindingIsForcedOut) {
  // exp is already past, so the binding is listed as expired, and CleanupSpecificBinding accepts
  // it without a disconnect first.
  ASSERT_TRUE(controller_->ConnectToRelay(MakeToken(RelayURL(), "dev-4", 1000, 2000), false));
  const json list = controller_->ListActiveBindings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["is_expired"], true);
  ASSERT_TRUE(controller_->CleanupSpecificBinding(list[0]["id"]));
  EXPECT_TRUE(controller_->ListActiveBindings().empty());
}

TEST_F(RemoteControllerTest, TokenWithoutExpiryIsListedExpiredAndNeverDials) {
  const json payload = {{"iat", 1000},
                        {"device",
                         {{"DeviceUUID", "dev-5"},
                          {"KNXRemoteAccessVersion", "1.2"},
                          {"KNXRemoteAccessProtocolVersion", 1}}},
                        {"relay", {{"API", RelayURL()}}}};
  // A token without exp is still accepted as a binding, but is listed as expired with a zero time
  // in expires_at.
  ASSERT_TRUE(controller_->ConnectToRelay(test_support::UnsignedToken(payload), false));
  const json list = controller_->ListActiveBindings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["is_expired"], true);
  EXPECT_EQ(list[0]["expires_at"], "0001-01-01T00:00:00Z");
  // Waits a while to show that no upgrade is attempted for it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(relay_.Upgrades().empty());
}

TEST_F(RemoteControllerTest, FreshBindingReportsAndSendsMetadata) {
  ASSERT_TRUE(controller_->ConnectToRelay(MakeToken(RelayURL(), "dev-6", 1000), false));
  const json binding = ConnectedBinding();
  ASSERT_FALSE(binding.is_null());
  const auto details = controller_->GetBindingDetails(binding["id"]);
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["last_discovery_received"], "never");
  EXPECT_EQ((*details)["time_since_last_discovery"], "N/A");
  EXPECT_EQ((*details)["server_count"], 0);

  // Metadata reaches the relay with the client's own fields added.
  ASSERT_TRUE(controller_->SendMetadata(binding["id"], json{{"tool", "ETS"}}));
  json seen;
  // Scans all frames on each poll and keeps the content of the last metadata frame.
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        for (const auto& frame : relay_.Frames()) {
          auto message = wss_client::NewTypedMessage(frame);
          if (message && message->Type == wss_client::MessageTypeMetadata) {
            seen = json::parse(message->Content);
          }
        }
        return !seen.is_null();
      },
      5s));
  EXPECT_EQ(seen["tool"], "ETS");
  EXPECT_TRUE(seen.contains("client_id") && seen.contains("timestamp")) << seen.dump();
}

TEST_F(RemoteControllerTest, BadTokensAndUnknownIdsFailClearly) {
  // A malformed token fails while its claims are read.
  const auto broken = controller_->ConnectToRelay("not-a-token", false);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), testing::StartsWith("extract claims: parse token: "));

  // Turns any result into its error or nullopt, so results of different types fit in one table.
  const auto errorOf = [](const auto& result) -> std::optional<common::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Each call with an unknown id must fail with ErrNotFound and must leave the binding list empty.
  const std::vector<std::pair<const char*, std::optional<common::Error>>> failures = {
      {"details", errorOf(controller_->GetBindingDetails("nope"))},
      {"running", errorOf(controller_->GetRunningUDPServersForBinding("nope"))},
      {"metadata", errorOf(controller_->SendMetadata("nope", json::object()))},
      {"cleanup", errorOf(controller_->CleanupSpecificBinding("nope"))},
      {"terminal", errorOf(controller_->terminalDisconnectFromRelay("nope"))},
  };
  for (const auto& [op, err] : failures) {
    ASSERT_TRUE(err.has_value()) << op;
    EXPECT_TRUE(common::Is(*err, ErrNotFound)) << op;
  }
  EXPECT_TRUE(controller_->ListActiveBindings().empty());
}

}  // namespace
}  // namespace controller
