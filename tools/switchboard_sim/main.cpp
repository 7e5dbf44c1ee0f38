/*
 * Parses the command line, starts the simulator with a logger that puts a timestamp on each line
 * and prints the listening URL and PIN. The main thread then waits on signals. SIGUSR1 ends every
 * session and the wait continues; SIGTERM or SIGINT stops the simulator and exits with 0.
 */
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "switchboard_sim/options.h"
#include "switchboard_sim/simulator.h"

namespace {

// Log lines come from the simulator and from main; the mutex keeps each line whole, and the flush
// makes it appear at once even when stdout is a pipe.
std::mutex stdout_mu;

void PrintLine(std::string_view line) {
  const std::lock_guard lock(stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = switchboard_sim::ParseCommandLine(args);
  if (!options) {
    // Exits with 2 for bad arguments and with 1 when the simulator fails to start.
    std::fprintf(stderr, "switchboard-sim: %s (see --help)\n", options.error().Message().c_str());
    return 2;
  }
  if (options->ShowHelp) {
    std::fputs(switchboard_sim::HelpText("switchboard-sim").c_str(), stdout);
    return 0;
  }

  // Blocked before any thread starts, so that only the sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  // Threads created after this inherit the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  auto simulator =
      switchboard_sim::Simulator::Start(std::move(*options), [](std::string_view line) {
        PrintLine(common::FormatLogPrefixTime(common::Clock::now()) + " " + std::string(line));
      });
  if (!simulator) {
    std::fprintf(stderr, "switchboard-sim: %s\n", simulator.error().Message().c_str());
    return 1;
  }
  PrintLine("switchboard-sim listening on " + (*simulator)->BaseURL());
  PrintLine("PIN: " + (*simulator)->PIN());

  for (;;) {
    int received = 0;
    // A failed wait is retried rather than taken as a stop.
    if (sigwait(&signals, &received) != 0) continue;
    if (received == SIGUSR1) {
      PrintLine(common::FormatLogPrefixTime(common::Clock::now()) +
                " SIGUSR1: ending every session");
      (*simulator)->EndAllSessions();
      continue;
    }
    break;
  }
  (*simulator)->Stop();
  PrintLine(common::FormatLogPrefixTime(common::Clock::now()) + " switchboard-sim stopped");
  return 0;
}
