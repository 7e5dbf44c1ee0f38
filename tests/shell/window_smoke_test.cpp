/*
 * Starts the built program as a child process with posix_spawn, sends its standard output and
 * error into one log file in a temporary folder, and watches it from outside. The first test waits
 * for the log to show the interface's first call, then finds the window by title over X11,
 * captures it, asks it to close and expects exit status 0. The second runs a copy of the program
 * that has no module beside it and expects status 1 with the reason. Every wait for exit kills and
 * reaps the child if it has not ended, so no process outlives a test. Both tests exist only when
 * TOVRA_APP_EXE is defined.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "x11_window.h"

// Passed to posix_spawn so the child inherits this process's environment, including the XDG
// variables set just before the spawn.
extern char** environ;

namespace {

#ifdef TOVRA_APP_EXE

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Predicate>
bool WaitUntil(std::chrono::seconds limit, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Polls every 100 ms; returns false only when done() still fails after the deadline has
    // passed.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The real program: its window shows the interface, the page calls the program, and closing the
// window ends the program with status 0.
TEST(WindowSmokeTest, ExecutableShowsThePageAndExitsCleanlyOnClose) {
  test_support::TempDir dir;
  // The XDG data and cache homes set next point into the temporary folder, so the program's files
  // land there and vanish with it.
  const auto log = dir / "app.log";
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  // The log is opened as descriptor 1 in the child, and dup2 then makes descriptor 2 the same
  // file, so both streams interleave in one log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string exe = TOVRA_APP_EXE;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The outcome is kept rather than asserted at once, so the window search, the close and the
  // reaping still run when the call never shows up.
  const bool called = WaitUntil(120s, [&] {
    return ReadFile(log).find("Interface connected: first call") != std::string::npos;
  });
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = 0;
  WaitUntil(30s, [&] {
    return (window = shell_test::FindWindowByTitle(display, "Tovra Zudori Didaze")) != 0;
  });

  shell_test::Screenshot shot;
  // A freshly mapped window may still be blank, so the capture repeats until it has more than 16
  // colours, or for at most 30 s.
  if (called && window != 0) {
    WaitUntil(30s, [&] {
      shot = shell_test::Capture(display, window);
      return shot.DistinctColours() > 16;
    });
    shot.SavePNG(std::string(TOVRA_SCREENSHOT_DIR) + "/window_smoke.png");
    shell_test::RequestClose(display, window);
  }
  int status = -1;
  // WNOHANG polling reaps the child once it exits; past 60 s it is killed and reaped with a
  // blocking wait, so no zombie is left.
  const bool exited = WaitUntil(60s, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  XCloseDisplay(display);

  // Assertions come only after cleanup, so a failure still closes the display and reaps the child;
  // the log is printed with each failure.
  EXPECT_TRUE(called) << ReadFile(log);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(shot.width, 1100);
  EXPECT_EQ(shot.height, 768);
  EXPECT_GT(shot.DistinctColours(), 16u) << "the window looks blank";
  ASSERT_TRUE(exited) << ReadFile(log);
  EXPECT_TRUE(WIFEXITED(status)) << ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(log);
}

// A copy of the program without its window module ends with status 1 and says what is
// missing; a module planted in the working folder is never loaded.
TEST(WindowSmokeTest, MissingWindowModuleEndsTheProgramWithTheReason) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "work");
  const auto exe = dir / "bin" / "tovra-remote-access";
  // The copy in dir/bin has no module beside it, and dir/lib does not exist, so neither candidate
  // is present.
  std::filesystem::copy_file(TOVRA_APP_EXE, exe);
  // A non-ELF file in the working folder: had the loader tried it, the log would carry "invalid
  // ELF header", which the last check forbids.
  std::ofstream(dir / "work" / "libtovra-window.so") << std::string(4096, 'x');
  const auto log = dir / "app.log";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, (dir / "work").c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = exe.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  int status = -1;
  const bool exited = WaitUntil(60s, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string output = ReadFile(log);
  ASSERT_TRUE(exited) << output;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("cannot show the window: the window module libtovra-window.so was not "
                        "found (looked for " +
                        (dir / "bin" / "libtovra-window.so").string()),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("invalid ELF header"), std::string::npos) << output;
}

#endif

}  // namespace
