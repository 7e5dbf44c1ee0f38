#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_fixture.h"
#include "controller/http_test_peer.h"
#include "controller/local_api/pin_exchange.h"
#include "shell/method_registry.h"
#include "support/eventually.h"
#include "support/test_relay.h"

namespace app {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A copy of the application started with a PIN on the command line, against a real token
// server and a real relay on loopback (the test runs in a network namespace of its own, so
// the API port is free).
class StartupPINTest : public app_test::AppFixture {
 protected:
  ~StartupPINTest() override {
    for (auto& [app, registry] : apps_) app->shutdown(shell::Context{});
  }

  // The token server answers every PIN with a token for a home of its own on the relay.
  tovra_test::Reply IssueToken(const tovra_test::SeenRequest& request) {
    const std::string pin = Json::parse(request.Body).value("PIN", "");
    return tovra_test::Reply{
        200, Json{{"token", tovra_test::HomeTokenForPIN(pin, relay_.URL())}}.dump()};
  }

  App& Start(const std::string& pin, bool fromLink = false) {
    Options options;
    options.PIN = pin;
    options.PINFromLink = fromLink;
    options.TokenServers = {tokens_.URL()};
    auto& [app, registry] = apps_.emplace_back(std::make_unique<App>(options, environment_),
                                               std::make_unique<shell::MethodRegistry>());
    const auto record = [this](const std::string& name, const Json& data) {
      if (name != kPendingConnectionsEvent) return;
      std::lock_guard lock(eventsMu_);
      pendingEvents_.push_back(data);
    };
    app->startup(shell::Context{std::make_shared<shell::EventBus>(), [] {}, record});
    app->RegisterMethods(*registry);
    return *app;
  }

  common::Result<Json> Call(std::size_t copy, const std::string& method, Json args) {
    return apps_.at(copy).second->Call(method, args);
  }

  // The one connection that waits in a copy, once it does.
  Json WaitForPending(std::size_t copy) {
    Json list;
    relay_.WaitFor(
        [&] {
          list = Call(copy, "GetPendingConnections", Json::array()).value();
          return list.size() == 1;
        },
        10s);
    return list.size() == 1 ? list[0] : Json();
  }

  std::vector<Json> PendingEvents() {
    std::lock_guard lock(eventsMu_);
    return pendingEvents_;
  }

  Json Bindings(std::size_t copy) {
    return apps_.at(copy).second->Call("ListActiveBindings", Json::array()).value();
  }

  bool WaitForConnectedBinding(std::size_t copy) {
    return relay_.WaitFor(
        [&] {
          for (const auto& binding : Bindings(copy)) {
            if (binding["connection_state"] == "connected") return true;
          }
          return false;
        },
        10s);
  }

  test_support::TestRelay relay_;
  tovra_test::TestHTTPServer tokens_{[this](const auto& r) { return IssueToken(r); }};
  std::vector<std::pair<std::unique_ptr<App>, std::unique_ptr<shell::MethodRegistry>>> apps_;
  std::mutex eventsMu_;
  std::vector<Json> pendingEvents_;
};

TEST_F(StartupPINTest, PrimaryConnectsWithItsPINOnceStarted) {
  CreateMarker();
  App& app = Start("739155");

  ASSERT_TRUE(WaitForConnectedBinding(0)) << Bindings(0).dump();
  const auto seen = tokens_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, R"({"PIN":"739155"})");
  EXPECT_EQ(Bindings(0)[0]["device_uuid"], "home-739155") << Bindings(0).dump();
  ASSERT_TRUE(controller::IsPortInUse(kAPIPort)) << "the API serves as well";

  const auto logText = [&] {
    std::string text;
    for (const auto& entry : app.GetLogs()) text += entry.Message + "\n";
    return text;
  };
  EXPECT_TRUE(relay_.WaitFor(
      [&] {
        return logText().find("Connected to the relay with the start-up PIN") != std::string::npos;
      },
      5s))
      << logText();
  EXPECT_EQ(logText().find("739155"), std::string::npos) << logText();
}

// The first copy shows the handed-over PIN's home and connects only once the user accepts.
TEST_F(StartupPINTest, CopyFindingTheAPITakenHandsThePINOverAndTheFirstAsksBeforeConnecting) {
  CreateMarker();
  Start("");
  Start("482016");

  const Json waiting = WaitForPending(0);
  ASSERT_FALSE(waiting.is_null()) << PendingEvents().size();
  EXPECT_EQ(waiting["source"], "handover");
  EXPECT_EQ(waiting["device"], "home-482016");
  EXPECT_EQ(waiting["relay"], relay_.URL());
  EXPECT_EQ(waiting["expiresAt"], 4102444800);
  EXPECT_TRUE(Bindings(0).empty()) << Bindings(0).dump();
  EXPECT_TRUE(relay_.Upgrades().empty());
  // The event reaches the page on the event bus's own thread, after the table changed.
  EXPECT_TRUE(test_support::Eventually([&] {
    const auto events = PendingEvents();
    return !events.empty() && events.back() == Json::array({waiting});
  })) << "the page was told";

  ASSERT_TRUE(Call(0, "ConfirmPendingConnection", {waiting["id"], true}));
  ASSERT_TRUE(WaitForConnectedBinding(0)) << Bindings(0).dump();
  EXPECT_EQ(Bindings(0)[0]["insecure_skip_verify"], false);
  EXPECT_TRUE(test_support::Eventually([&] {
    const auto events = PendingEvents();
    return !events.empty() && events.back() == Json::array();
  }));
  const auto again = Call(0, "ConfirmPendingConnection", {waiting["id"], true});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), testing::HasSubstr("no connection"));
  EXPECT_EQ(Bindings(0)[0]["device_uuid"], "home-482016");
  // Time for a wrong second exchange or connection to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tokens_.Requests().size(), 1u);
  EXPECT_TRUE(Bindings(1).empty()) << Bindings(1).dump();
  EXPECT_EQ(relay_.Upgrades().size(), 1u);
}

// Any web page can open a PIN link: its home waits for the user, and Cancel forgets it.
TEST_F(StartupPINTest, LinkPINWaitsAndCancelForgetsIt) {
  Start("739155", true);

  const Json waiting = WaitForPending(0);
  ASSERT_FALSE(waiting.is_null());
  EXPECT_EQ(waiting["source"], "link");
  EXPECT_EQ(waiting["device"], "home-739155");
  ASSERT_TRUE(Call(0, "ConfirmPendingConnection", {waiting["id"], false}));
  EXPECT_EQ(Call(0, "GetPendingConnections", Json::array()).value(), Json::array());
  EXPECT_FALSE(Call(0, "ConfirmPendingConnection", {waiting["id"], true}));
  EXPECT_FALSE(Call(0, "ConfirmPendingConnection", {"unknown", true}));
  EXPECT_TRUE(Bindings(0).empty()) << Bindings(0).dump();
  EXPECT_TRUE(relay_.Upgrades().empty());
  EXPECT_EQ(tokens_.Requests().size(), 1u);
}

}  // namespace
}  // namespace app
