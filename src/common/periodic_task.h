#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace common {

// Calls a function every interval on the shared control pool until destroyed. A run in progress
// finishes; no new run starts after destruction.
class PeriodicTask {
 public:
  PeriodicTask(std::chrono::nanoseconds interval, std::function<void()> fn);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common
