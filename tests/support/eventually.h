#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls pred every few milliseconds until it holds or the limit passes; the limit only bounds
// a failure, on a busy machine too.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
