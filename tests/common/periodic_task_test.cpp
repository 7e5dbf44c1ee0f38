#include "common/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTaskTest, RunsRepeatedlyAndNeverAfterDestruction) {
  std::atomic<int> runs = 0;
  {
    PeriodicTask task(5ms, [&] { ++runs; });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runs < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_GE(runs, 3);
  std::this_thread::sleep_for(20ms);  // a run already begun may finish
  const int after = runs;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, after);
}

}  // namespace
}  // namespace common
