/*
 * Checks the App's log capture end to end: starting and stopping, the file's name, folder, mode,
 * header and footer, and which sources land in it with which level and source tags. Those sources
 * are the standard logger, named structured loggers and the page's browser-log events. Further
 * tests cover copying the running file to the desktop's download folder and how the debug marker
 * decides whether GetLogs collects entries. Each test starts a fresh App through StartedApp, which
 * hands back the context so page messages go out on the same bus the App was started with. Files
 * are read back whole with ReadFile and split by Lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "app_fixture.h"
#include "glog/std_logger.h"
#include "glog/tracker.h"
#include "shell/context.h"

namespace app {
namespace {

using app_test::AppFixture;
using Json = nlohmann::json;

class LogCaptureTest : public AppFixture {
 protected:
  // The context is returned so tests can emit events on the bus this App was started with, and
  // pass it to shutdown.
  shell::Context StartedApp() {
    shell::Context ctx{std::make_shared<shell::EventBus>(), [] {}};
    NewApp().startup(ctx);
    return ctx;
  }

  // The payload is an array holding one {level, message} object, as a page would send it.
  static void PageLog(const shell::Context& ctx, const std::string& level,
                      const std::string& message) {
    ctx.events->Emit("browser-log", Json::array({{{"level", level}, {"message", message}}}));
  }

  // Captured lines of the file, without header and footer.
  static std::vector<std::string> Lines(const std::string& text) {
    // Keeps every line, header and footer included; the first capture test checks front() and
    // back() against them.
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Builds local 2025-11-18 13:20:29: tm_mon counts from 0, so 10 is November, and tm_isdst -1 lets
// mktime settle daylight saving, so the name carries the local fields joined by hyphens.
TEST(CaptureFileNameTest, VersionDateAndTimeWithHyphens) {
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 10;
  local.tm_mday = 18;
  local.tm_hour = 13;
  local.tm_min = 20;
  local.tm_sec = 29;
  local.tm_isdst = -1;
  const auto at = common::Clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(CaptureFileName(at), "tovra-remote-access-1.2-2025-11-18-13-20-29.log");
}

// A second StartLogging or StopLogging fails with its own message and leaves the state alone, and
// logFilePath still names the file after the stop.
TEST_F(LogCaptureTest, StartAndStopTwiceWriteHeaderLinesAndFooter) {
  StartedApp();
  App& app = *app_;
  EXPECT_FALSE(app.IsLoggingActive());
  ASSERT_TRUE(app.StartLogging().has_value());
  EXPECT_TRUE(app.IsLoggingActive());
  EXPECT_EQ(app.StartLogging().error().Message(), "logging is already active");
  const std::filesystem::path file = app.logFilePath();
  // Without a write problem the capture goes into root_/bin; the unwritable-folder test below
  // shows where it goes otherwise.
  EXPECT_EQ(file.parent_path(), root_ / "bin");
  EXPECT_TRUE(std::regex_match(
      file.filename().string(),
      std::regex(R"(tovra-remote-access-1\.2-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log)")));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The file is created readable and writable by its owner only, mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "what the bus carried is for the user's eyes only";

  // Standard-logger output lands tagged INFO and BACKEND, keeping its own date prefix after the
  // capture's timestamp.
  glog::stdlog::Printf("Running as primary instance");
  ASSERT_TRUE(app.StopLogging().has_value());
  EXPECT_FALSE(app.IsLoggingActive());
  EXPECT_EQ(app.StopLogging().error().Message(), "logging is not active");
  EXPECT_EQ(app.logFilePath(), file.string());

  const auto lines = Lines(ReadFile(file));
  ASSERT_GE(lines.size(), 4u);
  // The timestamp ends in Z or a signed hour:minute offset.
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";
  EXPECT_TRUE(
      std::regex_match(lines.front(), std::regex("=== Log Collection Started: " + time + " ===")))
      << lines.front();
  EXPECT_TRUE(
      std::regex_match(lines.back(), std::regex("=== Log Collection Stopped: " + time + " ===")))
      << lines.back();
  const auto primary = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("Running as primary instance");
  });
  ASSERT_NE(primary, lines.end());
  EXPECT_TRUE(std::regex_match(
      *primary,
      std::regex(
          R"(\[)" + time +
          R"(\] \[INFO\] \[BACKEND\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Running as primary instance)")))
      << *primary;
  // Stopping logs its own line, which still lands in the file before the footer.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.ends_with("Stopping enhanced log collector...");
                         }),
            lines.end());
}

TEST_F(LogCaptureTest, NamedLoggerWarningAndPageErrorLandWithLevelsAndSources) {
  const shell::Context ctx = StartedApp();
  // A named structured logger's warning lands as WARN and STRUCTURED, with its JSON kept in the
  // order level, logger, field, time, message.
  const glog::Logger logger = glog::Tracker::Instance().NewLogger("capturetest");
  ASSERT_TRUE(app_->StartLogging().has_value());
  logger.Warn().Str("client_id", "c1").Msg("relay slow");
  PageLog(ctx, "error", "TypeError: x is undefined");
  // An empty page message is dropped, as the count below checks.
  PageLog(ctx, "info", "");
  ASSERT_TRUE(app_->StopLogging().has_value());
  // Sent after the stop, so it must not appear in the file.
  PageLog(ctx, "error", "after the capture");
  const std::string text = ReadFile(app_->logFilePath());

  const std::regex warn(
      R"(\[[^\]]+\] \[WARN\] \[STRUCTURED\] \{"level":"warn","logger":"capturetest","client_id":"c1","time":"[^"]+","message":"relay slow"\})");
  EXPECT_TRUE(std::regex_search(text, warn)) << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\[[^\]]+\] \[ERROR\] \[BROWSER\] TypeError: x is undefined\n)")))
      << text;
  EXPECT_EQ(text.find("after the capture"), std::string::npos);
  // The empty page message is dropped. The count leaves the rest alone: the controller's
  // responder logs its start on a thread of its own and may land in the capture too.
  const auto page_lines = std::ranges::count_if(Lines(text), [](const std::string& line) {
    return line.find("[BROWSER]") != std::string::npos;
  });
  EXPECT_EQ(page_lines, 1) << text;
}

// After start, stop, start, one page message must appear exactly once; a page listener left from
// the first capture would write it twice.
TEST_F(LogCaptureTest, RestartedCaptureTakesEachPageMessageOnce) {
  const shell::Context ctx = StartedApp();
  ASSERT_TRUE(app_->StartLogging().has_value());
  ASSERT_TRUE(app_->StopLogging().has_value());
  ASSERT_TRUE(app_->StartLogging().has_value());
  PageLog(ctx, "warn", "only once please");
  ASSERT_TRUE(app_->StopLogging().has_value());
  const std::string text = ReadFile(app_->logFilePath());
  const auto first = text.find("only once please");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("only once please", first + 1), std::string::npos) << text;
}

// Without the marker the file fills but GetLogs returns nothing; after CreateMarker, later page
// messages are collected with Source "browser" and the level as sent.
TEST_F(LogCaptureTest, WithoutDebugModeTheFileFillsButGetLogsStaysEmpty) {
  const shell::Context ctx = StartedApp();
  ASSERT_TRUE(app_->StartLogging().has_value());
  PageLog(ctx, "error", "page broke");
  EXPECT_TRUE(app_->GetLogs().empty());
  CreateMarker();
  PageLog(ctx, "error", "page broke again");
  // Only the page's lines: a line the program logged before the marker appeared may reach the
  // collector after it, from the log writer thread.
  auto logs = app_->GetLogs();
  std::erase_if(logs, [](const LogEntry& entry) { return entry.Source != "browser"; });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Message, "page broke again");
  EXPECT_EQ(logs[0].Level, "error");
  ASSERT_TRUE(app_->StopLogging().has_value());
  // The message sent before the marker is still in the file, so the marker affects only
  // collection.
  EXPECT_NE(ReadFile(app_->logFilePath()).find("[ERROR] [BROWSER] page broke\n"),
            std::string::npos);
}

TEST_F(LogCaptureTest, SaveToDownloadsCopiesTheRunningCapture) {
  StartedApp();
  // Before any capture has started there is nothing to save.
  EXPECT_EQ(app_->SaveLogsToDownloads().error().Message(), "no active log file to save");
  ASSERT_TRUE(app_->StartLogging().has_value());

  // No download folder yet: it is made.
  ASSERT_TRUE(app_->SaveLogsToDownloads().has_value());
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "home" / "Downloads")) {
    copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = ReadFile(copies[0]);
  EXPECT_TRUE(copy.starts_with("=== Log Collection Started: ")) << copy;
  // The save logs its own line before copying, so the copy already holds it.
  EXPECT_NE(copy.find("Copying log file from"), std::string::npos);
  EXPECT_TRUE(app_->IsLoggingActive());
  EXPECT_EQ(std::filesystem::status(copies[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Once the running file is gone, the save fails and names the missing path.
  std::filesystem::remove(app_->logFilePath());
  EXPECT_EQ(app_->SaveLogsToDownloads().error().Message(),
            "log file does not exist: " + app_->logFilePath());
}

// A Spanish desktop keeps its downloads in ~/Descargas, and says so in user-dirs.dirs.
TEST_F(LogCaptureTest, SaveToDownloadsUsesTheDesktopsDownloadFolder) {
  std::filesystem::create_directories(root_ / "home" / ".config");
  // XDG_DOWNLOAD_DIR uses $HOME, which the save expands to the test home; the default Downloads
  // folder must not be created alongside.
  std::ofstream(root_ / "home" / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
      << "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n";
  StartedApp();
  ASSERT_TRUE(app_->StartLogging().has_value());
  ASSERT_TRUE(app_->SaveLogsToDownloads().has_value());
  ASSERT_TRUE(std::filesystem::is_directory(root_ / "home" / "Descargas"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "home" / "Downloads"));
  const auto copy = std::filesystem::directory_iterator(root_ / "home" / "Descargas")->path();
  // 28 characters is exactly "=== Log Collection Started: ", so the copy starts with the same
  // header prefix as the running file.
  EXPECT_EQ(ReadFile(copy).substr(0, 28), ReadFile(app_->logFilePath()).substr(0, 28));
}

// In debug mode the log viewer shows backend lines before, during and after a capture.
TEST_F(LogCaptureTest, DebugCollectorKeepsReceivingAfterTheCaptureEnds) {
  CreateMarker();
  StartedApp();
  // Each text must be seen exactly once, so the collector neither misses nor duplicates lines
  // before, during or after a capture.
  const auto seen = [this](std::string_view text) {
    const auto logs = app_->GetLogs();
    return std::ranges::count_if(
        logs, [&](const LogEntry& e) { return e.Message.find(text) != std::string::npos; });
  };
  glog::stdlog::Printf("before the capture");
  ASSERT_TRUE(app_->StartLogging().has_value());
  glog::stdlog::Printf("during the capture");
  ASSERT_TRUE(app_->StopLogging().has_value());
  glog::stdlog::Printf("after the capture");
  EXPECT_EQ(seen("before the capture"), 1);
  EXPECT_EQ(seen("during the capture"), 1);
  EXPECT_EQ(seen("after the capture"), 1);
}

// With the real probe: a folder without write permission sends the capture to the state folder.
TEST_F(LogCaptureTest, UnwritableExecutableFolderSendsTheCaptureToTheStateFolder) {
  StartedApp();
  std::filesystem::permissions(
      root_ / "bin", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // A process with CAP_DAC_OVERRIDE can still write to the folder, so the redirect cannot be
  // observed and the test skips.
  if (::access((root_ / "bin").c_str(), W_OK) == 0) GTEST_SKIP() << "running with CAP_DAC_OVERRIDE";
  ASSERT_TRUE(app_->StartLogging().has_value());
  EXPECT_EQ(std::filesystem::path(app_->logFilePath()).parent_path(),
            root_ / "state" / "tovra-remote-access");
  std::filesystem::permissions(root_ / "bin", std::filesystem::perms::owner_all);
}

TEST_F(LogCaptureTest, ShutdownStopsARunningCaptureWithItsFooter) {
  const shell::Context ctx = StartedApp();
  ASSERT_TRUE(app_->StartLogging().has_value());
  // Shutdown with the started context stops the capture, logs a shutdown-specific stop line and
  // writes the footer.
  app_->shutdown(ctx);
  EXPECT_FALSE(app_->IsLoggingActive());
  const std::string text = ReadFile(app_->logFilePath());
  EXPECT_NE(text.find("Stopping enhanced log collector on shutdown..."), std::string::npos);
  EXPECT_NE(text.find("=== Log Collection Stopped: "), std::string::npos);
}

}  // namespace
}  // namespace app
