/*
 * Tests the log collection behind debug mode. It covers the level rules of two line writers, a
 * ring that keeps a thousand entries, the JSON keys the page reads, and a debug marker path that
 * is checked again at every add, read and clear. The marker tests build on AppFixture, whose
 * CreateMarker and RemoveMarker switch the marker at environment_.DebugMarker. One case also runs
 * a full App through its method registry to check that the marker decides whether a relay binding
 * skips certificate checks. The writer test feeds raw lines through NewLogWriter and calls
 * glog::Flush before reading the collector.
 */
#include "app/log_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include "app/enhanced_log_collector.h"
#include "app_fixture.h"
#include "glog/line_pipeline.h"
#include "shell/method_registry.h"
#include "support/tokens.h"

namespace app {
namespace {

// One line with the level each writer is expected to give it. The captured rules are broader: "the
// relay may warn about this" is info for the standard writer but warn for the captured one, and a
// JSON line whose level is info becomes debug.
struct LevelCase {
  std::string line;
  std::string std_level;       // the standard logger's writer (debug collection)
  std::string captured_level;  // the capture's line processing
};

class LevelTest : public testing::TestWithParam<LevelCase> {};

// Both classifiers run on the same line, so each case pins down where their keyword rules agree
// and where they differ.
TEST_P(LevelTest, KeywordRulesOfBothWriters) {
  EXPECT_EQ(StdLineLevel(GetParam().line), GetParam().std_level);
  EXPECT_EQ(CapturedLineLevel(GetParam().line), GetParam().captured_level);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LevelTest,
    testing::Values(
        LevelCase{"WARNING: Using insecure mode - TLS certificate validation will be skipped",
                  "warn", "warn"},
        LevelCase{"the relay may warn about this", "info", "warn"},
        LevelCase{"Warning: connection failed", "error", "error"},
        LevelCase{"Failed to start controller: boom", "error", "error"},
        LevelCase{"an ERROR happened", "error", "error"},
        LevelCase{"unexpected failure of the pipe", "info", "error"},
        LevelCase{"fatal: cannot go on", "info", "error"},
        LevelCase{"PANIC RECOVERED in task", "info", "error"},
        LevelCase{"this option is deprecated", "info", "warn"},
        LevelCase{R"({"level":"info","logger":"wssclient","traceID":"","message":"up"})", "info",
                  "debug"},
        LevelCase{"Debug mode enabled - setting up log collection", "info", "debug"},
        LevelCase{"Running as primary instance", "info", "info"}));

// 1001 lines numbered 0 to 1000 go in, so the oldest, "0", must be evicted and the ring holds 1 to
// 1000 in insertion order.
TEST(LogCollectorTest, RingKeepsTheNewestThousand) {
  LogCollector collector;
  for (int i = 0; i <= 1000; ++i) collector.AddLog("info", std::to_string(i), "backend");
  const auto logs = collector.GetLogs();
  ASSERT_EQ(logs.size(), 1000u);
  EXPECT_EQ(logs.front().Message, "1");
  EXPECT_EQ(logs.back().Message, "1000");
  EXPECT_EQ(logs.front().Source, "backend");
  // The timestamp must be RFC 3339 to the second, ending in Z or a numeric offset.
  EXPECT_TRUE(std::regex_match(logs.front().Timestamp,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << logs.front().Timestamp;
}

// Converting a LogEntry to JSON must give exactly the keys timestamp, level, message and source,
// filled from the constructor's fields in that order.
TEST(LogCollectorTest, EntriesSerialiseWithThePageKeys) {
  const nlohmann::json entry = LogEntry{"2025-11-18T13:20:29+01:00", "warn", "m", "browser"};
  EXPECT_EQ(entry, nlohmann::json::parse(R"({"timestamp":"2025-11-18T13:20:29+01:00",
                   "level":"warn","message":"m","source":"browser"})"));
}

class MarkerTest : public app_test::AppFixture {};

TEST_F(MarkerTest, MarkerGatesAddingReadingAndClearingAtEachUse) {
  // With a marker path the collector checks the marker on each call, so this first add, made
  // before the marker exists, is discarded.
  LogCollector collector(environment_.DebugMarker);
  collector.AddLog("info", "dropped", "backend");
  EXPECT_FALSE(collector.IsDebugModeEnabled());

  CreateMarker();
  EXPECT_TRUE(collector.IsDebugModeEnabled());
  // Turning the marker on later does not bring back the dropped line.
  EXPECT_TRUE(collector.GetLogs().empty());
  collector.AddLog("info", "kept", "backend");
  ASSERT_EQ(collector.GetLogs().size(), 1u);

  RemoveMarker();
  // With the marker gone, reads return nothing but the stored line survives. The clear and add
  // below are also ignored, so the line reappears once the marker is back.
  EXPECT_TRUE(collector.GetLogs().empty());
  collector.ClearLogs();
  collector.AddLog("info", "dropped too", "backend");

  // A directory at the marker path counts as a marker too.
  std::filesystem::create_directory(environment_.DebugMarker);
  EXPECT_TRUE(collector.IsDebugModeEnabled());
  const auto logs = collector.GetLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Message, "kept");
  collector.ClearLogs();
  EXPECT_TRUE(collector.GetLogs().empty());
}

// Another local user may write to a shared working folder: only a marker of our own switches
// debug mode on, and then also lets the page's stored insecure flag skip certificate checks.
TEST_F(MarkerTest, OnlyAMarkerOfOurOwnThatIsNoLinkSwitchesDebugModeOn) {
  const auto& marker = environment_.DebugMarker;
  const auto ownFile = root_ / "own.txt";
  std::ofstream(ownFile) << "on";
  struct Case {
    std::string name;
    std::function<void()> make;
    bool on;
  };
  // Each case puts something different at the marker path. Only an own regular file or an own
  // directory switches debug mode on. A file owned by another user, a dangling symlink and a
  // symlink to an own file all leave it off.
  const std::vector<Case> cases = {
      {"own file", [&] { CreateMarker(); }, true},
      {"own folder", [&] { std::filesystem::create_directory(marker); }, true},
      {"file of nobody",
       [&] {
         CreateMarker();
         // If chown fails, the case stops here and reports errno's text, rather than going on to
         // test a file that is still our own.
         ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0) << std::strerror(errno);
       },
       false},
      {"dangling link", [&] { std::filesystem::create_symlink(root_ / "missing", marker); }, false},
      {"link to an own file", [&] { std::filesystem::create_symlink(ownFile, marker); }, false},
      {"none", [] {}, false},
  };
  // One App is started once and used for every case, so the test expects the App to read the
  // marker again on each call rather than only at start-up.
  App& app = NewApp();
  app.startup(shell::Context{std::make_shared<shell::EventBus>(), [] {}});
  shell::MethodRegistry registry;
  app.RegisterMethods(registry);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no marker, so nothing left by the previous case counts.
    RemoveMarker();
    c.make();
    LogCollector collector(marker);
    EXPECT_EQ(collector.IsDebugModeEnabled(), c.on);
    EXPECT_EQ(registry.Call("IsDebugModeEnabled", nlohmann::json::array()).value(), c.on);

    // A distinct device UUID per case lets the loop find this case's binding among those left by
    // earlier cases.
    const std::string device = "marker-" + std::to_string(++n);
    nlohmann::json payload = {{"iat", 1000},
                              {"exp", 4102444800},
                              {"device",
                               {{"DeviceUUID", device},
                                {"KNXRemoteAccessProtocolVersion", 1},
                                {"KNXRemoteAccessVersion", "1.2"}}},
                              {"relay", {{"API", "ws://127.0.0.1:1"}}}};
    // The true passed with the unsigned token is the page's insecure flag. The binding's
    // insecure_skip_verify must equal c.on, so the flag is honoured only while debug mode is on.
    ASSERT_TRUE(registry.Call("ConnectToRelay", {test_support::UnsignedToken(payload), true}));
    const auto list = registry.Call("ListActiveBindings", nlohmann::json::array()).value();
    const auto binding = std::find_if(list.begin(), list.end(), [&](const nlohmann::json& b) {
      return b["device_uuid"] == device;
    });
    ASSERT_NE(binding, list.end());
    EXPECT_EQ((*binding)["insecure_skip_verify"], c.on);
  }
  app.shutdown(shell::Context{});
}

TEST_F(MarkerTest, RelativeMarkerIsLookedUpInTheWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  // The collector gets kDebugMarkerFile as a relative name, so its lookup follows the current
  // directory: inside root_ it finds the marker created there.
  std::filesystem::current_path(root_);
  LogCollector collector(kDebugMarkerFile);
  const bool before = collector.IsDebugModeEnabled();
  CreateMarker();
  const bool after = collector.IsDebugModeEnabled();
  // The directory is restored before the expectations, so a failing check cannot leave later tests
  // running inside root_.
  std::filesystem::current_path(previous);
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  // Back in the previous directory, the same collector no longer sees the marker. This shows the
  // path is resolved at each check, not at construction.
  EXPECT_FALSE(collector.IsDebugModeEnabled());
}

TEST(LogWriterTest, TrimsSkipsBlankLinesAndLabelsTheBackend) {
  auto collector = std::make_shared<LogCollector>();
  const auto writer = NewLogWriter(collector);
  // A line of only whitespace is dropped, and the trailing newline is trimmed from kept lines, so
  // exactly two entries remain.
  writer->Write("  \n");
  writer->Write("2025/11/18 13:20:29 app.cpp:12: Error connecting to relay: refused\n");
  writer->Write("2025/11/18 13:20:30 Running as primary instance\n");
  // Flushed before reading, so the written lines have reached the collector.
  glog::Flush();
  const auto logs = collector->GetLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Message, "2025/11/18 13:20:29 app.cpp:12: Error connecting to relay: refused");
  // The word "Error" in the text makes this line an error, while the plain start-up line below
  // stays info.
  EXPECT_EQ(logs[0].Level, "error");
  EXPECT_EQ(logs[0].Source, kBackendSource);
  EXPECT_EQ(logs[1].Level, "info");
}

}  // namespace
}  // namespace app
