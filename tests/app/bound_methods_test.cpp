/*
 * Checks the App's page-facing methods through a MethodRegistry. A table of cases names a method,
 * its JSON arguments, and either the expected result or the exact error message. One parameterized
 * test runs each case against a fresh App. A second test drives the debug marker and log capture
 * together. It checks the shape of every log entry and the order of the two lines a stop writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "app_fixture.h"
#include "shell/method_registry.h"

namespace app {
namespace {

using Json = nlohmann::json;

// An empty want_error means the call must succeed with want_result. Otherwise it must fail with
// exactly that message, and want_result is unused.
struct MethodCase {
  std::string name;
  std::string method;
  Json args;
  Json want_result;
  std::string want_error;
};

class BoundMethodTest : public app_test::AppFixture,
                        public testing::WithParamInterface<MethodCase> {};

TEST_P(BoundMethodTest, AnswersThroughTheRegistry) {
  shell::MethodRegistry registry;
  NewApp().RegisterMethods(registry);
  const MethodCase& c = GetParam();
  const auto result = registry.Call(c.method, c.args);
  if (c.want_error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*result, c.want_result);
  } else {
    // On an unexpected success, the returned value is dumped into the failure message.
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error().Message(), c.want_error);
  }
}

// The cases cover wrong argument counts and types, and an empty name. They include a country
// lookup that returns its input unchanged (uk gives uk) and a three-letter code that yields empty
// text. They also cover the logging methods before any capture has started.
INSTANTIATE_TEST_SUITE_P(
    Methods, BoundMethodTest,
    testing::Values(
        MethodCase{"Version", "GetApplicationVersion", Json::array(), "1.2", ""},
        MethodCase{"BuildTimeTrimmed", "GetBuildTime", Json::array(),
                   "2025-11-18 13:20:29 UTC+1 ; builder@host", ""},
        MethodCase{"Greet", "Greet", Json::array({"Ada"}), "Hello Ada", ""},
        MethodCase{"GreetEmpty", "Greet", Json::array({""}), "Hello ", ""},
        MethodCase{"GreetWithoutName", "Greet", Json::array(), nullptr,
                   "expected 1 argument, got 0"},
        MethodCase{"GreetNumber", "Greet", Json::array({7}), nullptr, "argument 1 must be a text"},
        MethodCase{"CountryName", "GetCountryName", Json::array({"de"}), "Germany", ""},
        MethodCase{"CountryNameUnknown", "GetCountryName", Json::array({"uk"}), "uk", ""},
        MethodCase{"CountryEmoji", "GetCountryEmoji", Json::array({"de"}),
                   "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", ""},
        MethodCase{"CountryEmojiThreeLetters", "GetCountryEmoji", Json::array({"deu"}), "", ""},
        MethodCase{"DebugOff", "IsDebugModeEnabled", Json::array(), false, ""},
        MethodCase{"LogsEmpty", "GetLogs", Json::array(), Json::array(), ""},
        MethodCase{"ClearLogs", "ClearLogs", Json::array(), nullptr, ""},
        MethodCase{"NotCapturing", "IsLoggingActive", Json::array(), false, ""},
        MethodCase{"StopWithoutStart", "StopLogging", Json::array(), nullptr,
                   "logging is not active"},
        MethodCase{"SaveWithoutCapture", "SaveLogsToDownloads", Json::array(), nullptr,
                   "no active log file to save"}),
    [](const auto& test) { return test.param.name; });

class LogMethodsTest : public app_test::AppFixture {};

TEST_F(LogMethodsTest, CaptureAndDebugLogsThroughTheRegistry) {
  shell::MethodRegistry registry;
  App& app = NewApp();
  app.RegisterMethods(registry);
  // The marker file exists before startup runs, and debug mode is expected to read as on after it.
  CreateMarker();
  app.startup(shell::Context{std::make_shared<shell::EventBus>(), [] {}});
  EXPECT_EQ(*registry.Call("IsDebugModeEnabled", Json::array()), true);
  EXPECT_EQ(*registry.Call("StartLogging", Json::array()), nullptr);
  EXPECT_EQ(*registry.Call("IsLoggingActive", Json::array()), true);
  // A second start fails while a capture is running.
  EXPECT_EQ(registry.Call("StartLogging", Json::array()).error().Message(),
            "logging is already active");
  const Json logs = *registry.Call("GetLogs", Json::array());
  ASSERT_TRUE(logs.is_array());
  ASSERT_FALSE(logs.empty());
  for (const Json& entry : logs) {
    EXPECT_EQ(entry.size(), 4u);
    EXPECT_TRUE(entry.contains("timestamp") && entry.contains("level") &&
                entry.contains("message") && entry.contains("source"));
  }
  EXPECT_EQ(*registry.Call("ClearLogs", Json::array()), nullptr);
  EXPECT_EQ(*registry.Call("StopLogging", Json::array()), nullptr);
  // Both lines of the stop came after the clear: the first through the capture, the second
  // through the debug collector's own output, which the stop put back.
  // Other threads of the program (its start-up, the responder) may log around them.
  const Json after = *registry.Call("GetLogs", Json::array());
  // at returns the first entry whose message contains text, or after.end() when none does.
  const auto at = [&](std::string_view text) {
    return std::ranges::find_if(after, [&](const Json& entry) {
      return entry["message"].get<std::string>().find(text) != std::string::npos;
    });
  };
  const auto stopping = at("Stopping enhanced log collector...");
  const auto stopped = at("Enhanced log collection stopped");
  ASSERT_NE(stopping, after.end()) << after.dump();
  ASSERT_NE(stopped, after.end()) << after.dump();
  // Only relative order is checked: the stopping line must precede the stopped line, whatever lies
  // between them.
  EXPECT_LT(stopping - after.begin(), stopped - after.begin());
  EXPECT_EQ((*stopped)["source"], "backend");
}

}  // namespace
}  // namespace app
