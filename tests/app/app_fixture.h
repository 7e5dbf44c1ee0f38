/*
 * Test base that gives each test an isolated App. The constructor makes a temporary root with bin
 * and home folders and points every environment path into it. NewApp builds the App from
 * environment_, so tests change environment_ before calling it. The destructor destroys the App,
 * resets the process-wide log outputs and deletes the root.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/app.h"
#include "glog/std_logger.h"
#include "glog/tracker.h"

namespace app_test {

// An App whose executable, home folder and debug marker live in a fresh temporary folder. The
// process-wide loggers are put back as they were after each test.
class AppFixture : public testing::Test {
 protected:
  AppFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovra-app-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern must be a writable buffer.
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "home");
    // The stamp carries leading spaces and a trailing newline; the BuildTimeTrimmed case expects
    // it back without them.
    environment_.BuildStamp = "  2025-11-18 13:20:29 UTC+1 ; builder@host \n";
    environment_.DebugMarker = root_ / "debugtovraorvelle.txt";
    environment_.ExecutablePath = root_ / "bin" / "tovra-remote-access";
    environment_.HomeDir = root_ / "home";
    // state is not created here, so the capture-folder tests can see how a start creates it, or
    // can block it.
    environment_.StateHome = root_ / "state";
    environment_.ConfigHome = root_ / "home" / ".config";
  }

  ~AppFixture() override {
    // The App is destroyed before the loggers are reset and the root removed, so it no longer uses
    // either.
    app_.reset();
    glog::stdlog::SetOutputs({glog::StderrWriter()});
    glog::stdlog::SetShortFile(false);
    glog::Tracker::Instance().UpdateOutput(glog::StdoutWriter());
    // The error_code overload of remove_all reports failure through ignored instead of throwing
    // from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  app::App& NewApp(app::Options options = {}) {
    app_ = std::make_unique<app::App>(std::move(options), environment_);
    return *app_;
  }

  void CreateMarker() { std::ofstream(environment_.DebugMarker) << "on"; }
  void RemoveMarker() { std::filesystem::remove_all(environment_.DebugMarker); }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path root_;
  app::AppEnvironment environment_;
  std::unique_ptr<app::App> app_;
};

}  // namespace app_test
