#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

// Counts running tasks; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard guard(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard guard(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }
  // True when the count reached zero before the time ran out.
  bool WaitFor(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return zero_.wait_for(lock, limit, [this] { return count_ == 0; });
  }
  int Count() const {
    std::lock_guard guard(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace common
