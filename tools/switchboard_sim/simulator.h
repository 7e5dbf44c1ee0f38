#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "switchboard_sim/options.h"

namespace switchboard_sim {

// The cloud side on one machine: token server, relay and home agent behind one listener, served
// by a thread of its own.
class Simulator {
 public:
  // Receives one plain line per notable event, from the simulator's thread.
  using LogFn = std::function<void(std::string_view line)>;

  // Listens, writes the ready file and starts the home agent; fails with a clear message.
  static common::Result<std::unique_ptr<Simulator>> Start(Options options, LogFn log);

  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // "http://127.0.0.1:PORT", "http://[::1]:PORT" or "https://...": where it listens.
  const std::string& BaseURL() const;
  const std::string& PIN() const;
  std::uint16_t Port() const;

  // Ends every session for good (a type-6 frame, then a close).
  void EndAllSessions();
  // Closes every session with code 1001, stops listening and waits for the thread. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace switchboard_sim
