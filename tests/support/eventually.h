#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// How long a test waits for an event it expects. Only a failing test waits this long; a loaded
// machine running sanitizers can take seconds for what takes milliseconds on a quiet one.
inline constexpr std::chrono::seconds kEventLimit{30};

// Polls pred every few milliseconds until it holds or the limit passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = kEventLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
