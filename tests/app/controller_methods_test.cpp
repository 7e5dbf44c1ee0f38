/*
 * Drives the controller's page-facing methods through a MethodRegistry filled by a started App.
 * The tests cover argument checks, token parsing, the key order of the version verdict, relay
 * country details, and how debug mode gates certificate skipping and unencrypted relay and
 * token-server addresses. ControllerMethodsTest starts one App per test and shuts it down in
 * TearDown. UnencryptedAddressTest can restart the App with new Options, replacing the registry
 * each time. Debug mode follows the fixture's marker, and each case uses its own device UUID so
 * its binding can be found again in ListActiveBindings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "shell/bridge.h"
#include "shell/method_registry.h"
#include "support/tokens.h"

namespace app {
namespace {

using Json = nlohmann::json;

// An unsigned token whose relay refuses every dial: bindings exist, nothing connects.
std::string Token(Json payload) {
  // Assigned after the caller's payload, so a relay object in the payload keeps its other keys,
  // such as Country, but always gets this loopback address on port 1.
  payload["relay"]["API"] = "ws://127.0.0.1:1";
  return test_support::UnsignedToken(payload);
}

// Protocol 1 and version "1.2" are the defaults; passing protocol 0 reaches the refusal checked in
// the ParseToken test.
Json Device(const std::string& uuid, int protocol = 1, const std::string& version = "1.2") {
  return {{"DeviceUUID", uuid},
          {"KNXRemoteAccessProtocolVersion", protocol},
          {"KNXRemoteAccessVersion", version}};
}

// The controller's operations as the page reaches them, after a real start-up.
class ControllerMethodsTest : public app_test::AppFixture {
 protected:
  // Each test gets a fresh App started with a new event bus and a no-op callback, and methods are
  // registered after startup so calls reach a started controller.
  void SetUp() override {
    App& app = NewApp();
    app.startup(shell::Context{std::make_shared<shell::EventBus>(), [] {}});
    app.RegisterMethods(registry_);
  }
  void TearDown() override { app_->shutdown(shell::Context{}); }

  // Returns the registry's Result unchanged; tests take value() where success is required.
  common::Result<Json> Call(const std::string& method, Json args) {
    return registry_.Call(method, args);
  }
  // Gives text to compare: the error's message or, when the call unexpectedly succeeds, the dumped
  // result inside "(no error: ...)" so the failure shows what came back.
  std::string ErrorOf(const std::string& method, Json args) {
    auto result = Call(method, std::move(args));
    return result ? "(no error: " + result->dump() + ")" : result.error().Message();
  }

  shell::MethodRegistry registry_;
};

// A whitespace-only PIN or token counts as missing, but binding IDs are used verbatim. "" is
// refused up front, while " " reaches the lookup and fails there; the two spaces after "ID" in the
// HasSubstr are the message's own space plus the kept ID.
TEST_F(ControllerMethodsTest, BlankArgumentsAreRefusedAndIDsAreNotTrimmed) {
  EXPECT_EQ(ErrorOf("GetToken", {" \t "}), "PIN is required");
  for (const char* method : {"ParseToken", "CheckVersionCompatibility"}) {
    EXPECT_EQ(ErrorOf(method, {"   "}), "token is required") << method;
  }
  EXPECT_EQ(ErrorOf("ConnectToRelay", {"  ", false}), "token is required");
  EXPECT_EQ(ErrorOf("GetBindingDetails", {""}), "binding ID is required");
  EXPECT_THAT(ErrorOf("GetBindingDetails", {" "}), testing::HasSubstr("binding with ID  "));
  EXPECT_THAT(ErrorOf("GetConnectionInfo", {" "}),
              testing::StartsWith("failed to get binding info: "));
  EXPECT_THAT(ErrorOf("GetLatencyInfo", {" "}),
              testing::StartsWith("failed to get latency info: "));
  EXPECT_THAT(ErrorOf("GetRunningUDPServers", {" "}),
              testing::StartsWith("failed to get UDP servers: "));
}

TEST_F(ControllerMethodsTest, ParseTokenWithoutExpiryAndVersionOfProtocolZero) {
  // The token has iat but no exp; ParseToken still reports an exp, pinned here as that exact
  // number, and relayAPI is the address Token injected.
  const Json parsed = Call("ParseToken", {Token({{"iat", 1000}, {"device", Device("d")}})}).value();
  EXPECT_EQ(parsed["exp"], -62135596800LL);
  EXPECT_EQ(parsed["iat"], 1000);
  EXPECT_EQ(parsed["deviceUUID"], "d");
  EXPECT_EQ(parsed["relayAPI"], "ws://127.0.0.1:1");

  EXPECT_EQ(ErrorOf("CheckVersionCompatibility", {Token({{"device", Device("d", 0, "1.2")}})}),
            "no home version information found in token. Cannot perform version validation");
}

// The page gets the verdict's keys in their documented order, not sorted, down to the text the
// bridge sends.
TEST_F(ControllerMethodsTest, VersionVerdictReachesThePageInItsKeyOrder) {
  // Reply wraps the verdict as {"result": ...}; the StartsWith checks that the text sent to the
  // page also starts with protocolMismatch.
  const auto verdict =
      registry_.Call("CheckVersionCompatibility", Json::array({Token({{"device", Device("d")}})}));
  ASSERT_TRUE(verdict) << verdict.error().Message();
  std::vector<std::string> keys;
  for (const auto& item : verdict->items()) keys.push_back(item.key());
  // Only the first three keys are pinned; any later keys are not checked.
  ASSERT_GE(keys.size(), 3U);
  EXPECT_THAT(std::vector(keys.begin(), keys.begin() + 3),
              testing::ElementsAre("protocolMismatch", "essentialMissing", "newerHomeVersion"));
  EXPECT_THAT(shell::DumpJSON(shell::Bridge::Reply(verdict)),
              testing::StartsWith(R"({"result":{"protocolMismatch":)"));
}

TEST_F(ControllerMethodsTest, ConnectionInfoNamesTheRelayCountry) {
  struct Case {
    std::string code, name, display;
  };
  // "de" is found in the country table, while "XX" is not, so its name falls back to the code
  // itself; in both cases the display is the name, a space, then these bytes.
  const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string xx = "\xF0\x9F\x87\xBD\xF0\x9F\x87\xBD";
  const std::vector<Case> cases = {{"de", "Germany", "Germany " + de}, {"XX", "XX", "XX " + xx}};
  for (const Case& c : cases) {
    Json payload = {{"iat", 1000},
                    {"exp", 4102444800},
                    {"device", Device("dev-" + c.code)},
                    {"relay", {{"Country", c.code}}}};
    // Token keeps relay.Country from the payload and adds the loopback API beside it, so the
    // binding is created although its relay is not reached.
    ASSERT_TRUE(Call("ConnectToRelay", {Token(payload), false})) << c.code;
  }
  const Json list = Call("ListActiveBindings", Json::array()).value();
  ASSERT_EQ(list.size(), 2u);
  for (const Case& c : cases) {
    // Bindings are matched by device_uuid, and the id found there is what GetConnectionInfo takes.
    const auto binding = std::find_if(list.begin(), list.end(), [&](const Json& b) {
      return b["device_uuid"] == "dev-" + c.code;
    });
    ASSERT_NE(binding, list.end()) << c.code;
    const Json info = Call("GetConnectionInfo", {(*binding)["id"]}).value();
    EXPECT_EQ(info["relayCountry"], c.name);
    EXPECT_EQ(info["relayCountryDisplay"], c.display);
    // Twelve keys pins the whole shape of the reply, so adding or removing a field fails here.
    EXPECT_EQ(info.size(), 12u);
  }
  // Neither of the two bindings made above is counted as disconnected, so cleanup reports 0.
  EXPECT_EQ(Call("CleanupAllDisconnectedBindings", Json::array()).value(),
            (Json{{"cleaned_count", 0}, {"message", "Cleaned up 0 disconnected bindings"}}));
}

// Skipping the relay's certificate check is a developer's switch: the stored page setting alone
// must not turn it on once the debug marker is gone.
TEST_F(ControllerMethodsTest, CertificateChecksAreSkippedOnlyInDebugMode) {
  // Normal mode runs first, without the marker; the marker is made only for the second pass, and
  // both bindings live in the same App, told apart by device UUID.
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug mode" : "normal mode");
    if (debug) CreateMarker();
    const std::string device = debug ? "dev-debug" : "dev-normal";
    const Json payload = {{"iat", 1000}, {"exp", 4102444800}, {"device", Device(device)}};
    // True asks to skip certificate checks in both passes; only the binding's insecure_skip_verify
    // shows whether the request was honoured.
    ASSERT_TRUE(Call("ConnectToRelay", {Token(payload), true}));
    const Json list = Call("ListActiveBindings", Json::array()).value();
    const auto binding = std::find_if(list.begin(), list.end(),
                                      [&](const Json& b) { return b["device_uuid"] == device; });
    ASSERT_NE(binding, list.end());
    EXPECT_EQ((*binding)["insecure_skip_verify"], debug);
  }
}

// ws:// and http:// off this machine are a developer's switch like skipping certificate checks;
// loopback (the demo, the tests) passes in both modes. The tests run in a network namespace of
// their own, so an admitted address reaches nothing.
class UnencryptedAddressTest : public app_test::AppFixture {
 protected:
  // Shuts down any running App first, then replaces the registry so no methods of the old App
  // remain callable.
  void Start(app::Options options = {}) {
    if (app_) app_->shutdown(shell::Context{});
    registry_ = std::make_unique<shell::MethodRegistry>();
    App& app = NewApp(std::move(options));
    app.startup(shell::Context{std::make_shared<shell::EventBus>(), [] {}});
    app.RegisterMethods(*registry_);
  }
  void TearDown() override {
    if (app_) app_->shutdown(shell::Context{});
  }
  void SetDebug(bool on) { on ? CreateMarker() : RemoveMarker(); }

  std::unique_ptr<shell::MethodRegistry> registry_;
};

// leaves is true for an unencrypted address off this machine, the kind refused outside debug mode.
struct AddressCase {
  std::string address;
  bool leaves;
};

// One App serves every case in both modes, and n gives each call its own device, so a refused call
// leaves nothing a later lookup could match.
TEST_F(UnencryptedAddressTest, RelayAddressesByDebugMode) {
  const AddressCase cases[] = {{"ws://127.0.0.1:1", false},
                               {"ws://localhost:1", false},
                               {"ws://[::1]:1", false},
                               {"wss://relay.tovra.invalid:1", false},
                               {"ws://relay.tovra.invalid:1", true},
                               {"http://relay.tovra.invalid:1", true}};
  Start();
  int n = 0;
  for (const bool debug : {false, true}) {
    SetDebug(debug);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.address + (debug ? " in debug mode" : " in normal mode"));
      const std::string device = "dev-" + std::to_string(++n);
      Json payload = {{"iat", 1000}, {"exp", 4102444800}, {"device", Device(device)}};
      // Set directly rather than through Token, which would replace it with the loopback address.
      payload["relay"]["API"] = c.address;
      const auto connected =
          registry_->Call("ConnectToRelay", {test_support::UnsignedToken(payload), false});
      const Json list = registry_->Call("ListActiveBindings", Json::array()).value();
      const auto binding = std::find_if(list.begin(), list.end(),
                                        [&](const Json& b) { return b["device_uuid"] == device; });
      // Only an unencrypted off-machine address in normal mode is refused, and the refusal leaves
      // no binding behind.
      if (c.leaves && !debug) {
        ASSERT_FALSE(connected);
        // An http:// relay address is dialled as ws://.
        const std::string dialled =
            c.address.starts_with("http://") ? "ws://" + c.address.substr(7) : c.address;
        EXPECT_THAT(connected.error().Message(),
                    testing::HasSubstr("the relay address " + dialled + " is not encrypted"));
        EXPECT_EQ(binding, list.end());
        continue;
      }
      ASSERT_TRUE(connected) << connected.error().Message();
      ASSERT_NE(binding, list.end());
      EXPECT_EQ((*binding)["unencrypted"], c.leaves);
    }
  }
}

// Token servers come from Options at start, so each address gets its own App. GetToken fails in
// every case, and only the "is not encrypted" text tells a refused address from a failed fetch.
TEST_F(UnencryptedAddressTest, TokenServerAddressesByDebugMode) {
  const AddressCase cases[] = {{"http://127.0.0.1:1/token", false},
                               {"http://localhost:1/token", false},
                               {"https://tokens.tovra.invalid/token", false},
                               {"http://tokens.tovra.invalid/token", true}};
  for (const auto& c : cases) {
    app::Options options;
    options.TokenServers = {c.address};
    Start(options);
    for (const bool debug : {false, true}) {
      SCOPED_TRACE(c.address + (debug ? " in debug mode" : " in normal mode"));
      SetDebug(debug);
      const auto token = registry_->Call("GetToken", {"123456"});
      ASSERT_FALSE(token) << "nothing serves tokens here";
      const bool refused = token.error().Message().find("is not encrypted") != std::string::npos;
      EXPECT_EQ(refused, c.leaves && !debug) << token.error().Message();
      if (refused) {
        EXPECT_THAT(token.error().Message(),
                    testing::HasSubstr("the token server address " + c.address));
      }
    }
  }
}

}  // namespace
}  // namespace app
