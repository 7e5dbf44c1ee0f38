/*
 * Runs the built simulator binary as a child process, the way a script would, and checks its exit
 * codes, its stdout lines, the ready file and its signal handling. Program forks, points the
 * child's stdout at a pipe and execs SWITCHBOARD_SIM_BINARY with the given flags. The parent reads
 * lines from the pipe with Line and reaps the child with Wait.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim_client.h"

namespace {

// The program as scripts run it: its stdout through a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    // The child only rewires stdout and execs; if exec fails, _exit(127) ends it without running
    // the parent's destructors.
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv = {const_cast<char*>(SWITCHBOARD_SIM_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Closing the write end in the parent lets fgets see end of file once the child exits.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Program() {
    // A child not yet reaped is killed and waited for, so a failed assertion leaves no process
    // running.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ != nullptr) fclose(out_);
  }

  std::string Line() {
    char buffer[512];
    // Returns an empty string at end of file; a line longer than 511 characters arrives in pieces.
    if (fgets(buffer, sizeof buffer, out_) == nullptr) return "";
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool waited_ = false;
};

TEST(Program, RefusesBadFlagsWithExitCode2) {
  // Each flag set, including no flags at all, must end with exit code 2.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"--listen", "192.0.2.1:80"}, {}}) {
    Program program(args);
    EXPECT_EQ(program.Wait(), 2);
  }
}

TEST(Program, PrintsItsAddressAndPINWritesTheReadyFileAndStopsCleanly) {
  const auto ready = std::filesystem::temp_directory_path() /
                     ("switchboard-sim-ready-" + std::to_string(getpid()));
  std::filesystem::remove(ready);
  // Port 0 makes the program pick a port, so the test learns the port only from the first stdout
  // line.
  Program program({"--listen", "127.0.0.1:0", "--pin", "654321", "--ready-file", ready.string()});
  const std::string listening = program.Line();
  const std::string prefix = "switchboard-sim listening on http://127.0.0.1:";
  ASSERT_EQ(listening.substr(0, prefix.size()), prefix);
  EXPECT_EQ(program.Line(), "PIN: 654321");

  std::ifstream in(ready);
  std::string url;
  std::getline(in, url);
  // The ready file's first line must be the URL the program printed, without the leading text.
  EXPECT_EQ(url, listening.substr(std::string("switchboard-sim listening on ").size()));
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(prefix.size())));
  EXPECT_EQ(sim_test::Http(port, "GET", "/status").Status, 200u);

  program.Signal(SIGUSR1);  // ends sessions, keeps running
  EXPECT_EQ(sim_test::Http(port, "GET", "/status").Status, 200u);
  program.Signal(SIGTERM);
  // SIGTERM must end the program with exit code 0; a death by signal would make Wait return -1.
  EXPECT_EQ(program.Wait(), 0);
  std::filesystem::remove(ready);
}

}  // namespace
