#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "glog/trace.h"

namespace wss_client {

// A cancellation signal shared by copies: once raised it stays raised, and raising it raises
// every child made from it. It also carries the values (a trace ID) that log lines written on
// its behalf include.
class Lifetime {
 public:
  explicit Lifetime(glog::Context values = {});

  // A new signal raised with this one (or on its own), with the same values.
  Lifetime Child() const;

  void Raise() const;
  bool Raised() const;

  // Runs fn once when the signal is raised, on the raising thread; at once when it already is.
  // The returned ID removes fn again.
  std::uint64_t OnRaise(std::function<void()> fn) const;
  void Remove(std::uint64_t id) const;

  // True when the signal was raised within timeout.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  const glog::Context& Values() const;

  bool SameAs(const Lifetime& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace wss_client
