#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

// A gate opened once and never closed again; threads wait for it, with or without a limit.
class Latch {
 public:
  // Notifies under the lock, so a waiter may destroy the latch as soon as it wakes.
  void Open() {
    std::lock_guard guard(mu_);
    open_ = true;
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    opened_.wait(lock, [this] { return open_; });
  }
  // True when the latch opened before the time ran out.
  bool WaitFor(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return opened_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace common
