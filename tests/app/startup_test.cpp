/*
 * Starts an App from AppFixture and writes lines through glog's standard logger. With the marker
 * present at start-up, each line reaches the App's log collector with date, time, file name, line
 * number and a level. A line written while the marker is absent is not kept, even once the marker
 * appears.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app_fixture.h"
#include "glog/std_logger.h"

namespace app {
namespace {

class StartupTest : public app_test::AppFixture {};

TEST_F(StartupTest, WithTheMarkerStandardLinesAreCollectedWithFileAndLine) {
  CreateMarker();
  App& app = NewApp();
  app.startup(shell::Context{std::make_shared<shell::EventBus>(), [] {}});
  glog::stdlog::Printf("Failed to start controller: {}", "address in use");
  glog::stdlog::Printf("WARNING: Using insecure mode - TLS certificate validation will be skipped");
  // The start-up writes lines of its own (the instance role); ours are the last two.
  const auto logs = app.GetLogs();
  ASSERT_GE(logs.size(), 2u);
  // The second-to-last entry is the first of the two lines written above.
  const LogEntry& failed = logs[logs.size() - 2];
  EXPECT_EQ(failed.Level, "error");
  EXPECT_EQ(failed.Source, kBackendSource);
  // The message keeps the standard logger's prefix: date, time, this file's base name and line,
  // then the formatted text.
  EXPECT_TRUE(std::regex_match(
      failed.Message,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d startup_test\.cpp:\d+: Failed to start controller: address in use)")))
      << failed.Message;
  EXPECT_EQ(logs.back().Level, "warn");
  EXPECT_FALSE(app.beforeClose(shell::Context{}));
}

TEST_F(StartupTest, WithoutTheMarkerNothingIsCollected) {
  App& app = NewApp();
  app.startup(shell::Context{std::make_shared<shell::EventBus>(), [] {}});
  glog::stdlog::Printf("Failed to start controller: {}", "address in use");
  // Creating the marker after the line was written does not bring the line back, although debug
  // mode now reads as on.
  CreateMarker();
  EXPECT_TRUE(app.IsDebugModeEnabled());
  EXPECT_TRUE(app.GetLogs().empty());
}

}  // namespace
}  // namespace app
