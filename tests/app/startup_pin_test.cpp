#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_fixture.h"
#include "controller/http_test_peer.h"
#include "controller/local_api/pin_exchange.h"
#include "shell/method_registry.h"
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

  App& Start(const std::string& pin) {
    Options options;
    options.PIN = pin;
    options.TokenServers = {tokens_.URL()};
    auto& [app, registry] = apps_.emplace_back(std::make_unique<App>(options, environment_),
                                               std::make_unique<shell::MethodRegistry>());
    app->startup(shell::Context{std::make_shared<shell::EventBus>(), [] {}});
    app->RegisterMethods(*registry);
    return *app;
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

TEST_F(StartupPINTest, CopyFindingTheAPITakenHandsThePINOverAndDoesNotConnect) {
  Start("");
  Start("482016");

  ASSERT_TRUE(WaitForConnectedBinding(0)) << Bindings(0).dump();
  EXPECT_EQ(Bindings(0)[0]["device_uuid"], "home-482016");
  // Time for a wrong second exchange or connection to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tokens_.Requests().size(), 1u);
  EXPECT_TRUE(Bindings(1).empty()) << Bindings(1).dump();
  EXPECT_EQ(relay_.Upgrades().size(), 1u);
}

}  // namespace
}  // namespace app
