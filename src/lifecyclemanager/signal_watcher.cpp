/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of a shutdown function, on a detached thread that
 * runs a Boost.Asio io_context. Watcher arms one async wait at a time and re-arms it after each
 * hangup; interrupt and terminate end the process after the shutdown.
 */
#include "lifecyclemanager/signal_watcher.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "lifecyclemanager/log.h"

namespace lifecyclemanager {
namespace {

// The conventional lower-case names ("interrupt", "terminated", "hangup").
const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

struct Watcher {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM, SIGHUP};
  std::function<common::Status()> shutdown;

  void Wait() {
    // async_wait fires only once, so the handler calls Wait again to keep watching; an error code,
    // such as a cancelled wait, ends the watching.
    signals.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      Log().Debug().Msgf("Received signal {}, initiating shutdown", SignalName(signal));
      if (auto done = shutdown(); !done) {
        Log().Debug().Msgf("Error during shutdown: {}", done.error());
      }
      if (signal == SIGINT || signal == SIGTERM) {
        Log().Debug().Msg("Exiting application...");
        std::exit(0);
      }
      Wait();
    });
  }
};

}  // namespace

void WatchSignals(std::function<common::Status()> shutdown) {
  auto watcher = std::make_shared<Watcher>();
  watcher->shutdown = std::move(shutdown);
  watcher->Wait();
  // The lambda's copy of the shared_ptr keeps the Watcher alive for the thread's lifetime; run
  // returns once no wait is armed.
  std::thread([watcher] { watcher->io.run(); }).detach();
}

}  // namespace lifecyclemanager
