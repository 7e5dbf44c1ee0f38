#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "controller/base/log.h"
#include "controller/bindings/remote_controller.h"
#include "controller/http_test_peer.h"
#include "controller/local_api/pin_exchange.h"
#include "support/log_catcher.h"
#include "support/test_relay.h"

namespace controller {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Two copies of the program as two controllers sharing one API port, a real token server and a
// real relay: the copy started with a PIN hands it to the one that serves the API.
class SingleInstanceTest : public ::testing::Test {
 protected:
  ~SingleInstanceTest() override {
    for (const auto& copy : {first_, second_}) copy->Stop();
  }

  // Every PIN gets a token for a home of its own on the relay.
  tovra_test::Reply IssueToken(const tovra_test::SeenRequest& request) {
    const std::string pin = json::parse(request.Body).value("PIN", "");
    return tovra_test::Reply{
        200, json{{"token", tovra_test::HomeTokenForPIN(pin, relay_.URL())}}.dump()};
  }

  ControllerPtr NewCopy() {
    return RemoteController::New("ws://127.0.0.1:1", "1.2", {tokens_.URL()}, port_, true);
  }

  // The device of the one connected binding of a copy, or "" when none is connected in time.
  std::string ConnectedDevice(const ControllerPtr& copy) {
    std::string device;
    relay_.WaitFor(
        [&] {
          for (const auto& binding : copy->ListActiveBindings()) {
            if (binding["connection_state"] == "connected") device = binding["device_uuid"];
          }
          return !device.empty();
        },
        10s);
    return device;
  }

  test_support::TestRelay relay_;
  tovra_test::TestHTTPServer tokens_{[this](const auto& r) { return IssueToken(r); }};
  int port_ = tovra_test::FreePort();
  ControllerPtr first_ = NewCopy();
  ControllerPtr second_ = NewCopy();
};

// The first copy holds the handed-over PIN's home for the user's answer and connects only on it.
TEST_F(SingleInstanceTest, SecondCopyForwardsItsPINAndTheFirstConnectsOnceAccepted) {
  EXPECT_EQ(first_->GetAPIPort(), port_);
  EXPECT_FALSE(first_->IsAPIRunning());
  test_support::LogCatcher log(Log());

  auto primary = first_->InitInstance("");
  ASSERT_TRUE(primary.has_value()) << primary.error().Message();
  EXPECT_TRUE(*primary);
  EXPECT_TRUE(first_->IsAPIRunning());

  auto forwarded = second_->InitInstance("615243");
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().Message();
  EXPECT_FALSE(*forwarded);
  EXPECT_FALSE(second_->IsAPIRunning()) << "a copy that forwarded makes no API";

  ASSERT_TRUE(relay_.WaitFor([&] { return first_->Pending().List().size() == 1; }, 10s));
  const auto waiting = first_->Pending().List().front();
  EXPECT_EQ(waiting.Source, PendingSource::Handover);
  EXPECT_EQ(waiting.Device, "home-615243");
  EXPECT_TRUE(first_->ListActiveBindings().empty()) << "nothing connects before the answer";
  EXPECT_TRUE(relay_.Upgrades().empty());
  auto accepted = first_->Pending().Take(waiting.ID);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ASSERT_TRUE(first_->ConnectToRelay(accepted->Token, false));

  EXPECT_EQ(ConnectedDevice(first_), "home-615243");
  const auto seen = tokens_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, R"({"PIN":"615243"})");
  EXPECT_TRUE(second_->ListActiveBindings().empty());

  const std::string port = std::to_string(port_);
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        return log.Text().find(
                   "Forwarded PIN exchanged; the connection waits for the user's answer") !=
               std::string::npos;
      },
      5s))
      << log.Text();
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("API component started on port " + port));
  EXPECT_THAT(
      text, HasSubstr("Port " + port + " is already in use, assuming another instance is running"));
  EXPECT_THAT(text, HasSubstr("Successfully forwarded PIN to existing instance"));
  EXPECT_EQ(text.find("615243"), std::string::npos) << text;
}

TEST_F(SingleInstanceTest, TheControllersExchangeUsesItsEndpointsAndDefaultPort) {
  auto token = first_->GetToken("1");
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, tovra_test::HomeTokenForPIN("1", relay_.URL()));
  EXPECT_EQ(RemoteController::New("ws://127.0.0.1:1", "1.2", {}, 0, true)->GetAPIPort(), 8589);
}

}  // namespace
}  // namespace controller
