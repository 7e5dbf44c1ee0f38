// The shared runtime's two pools.

#include "common/io_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/latch.h"
#include "support/eventually.h"

namespace common {
namespace {

// Stopping a server waits for its datagram tasks. Were they on the same pool, enough stops at
// once would hold every thread and wait forever for tasks queued behind them.
TEST(IoRuntimeTest, ControlWorkWaitingForTasksNeverStarvesThem) {
  constexpr int kWaiters = 64;  // far more than either pool has threads
  const auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kWaiters; ++i) {
    IoRuntime::Shared().PostControl([finished] {
      const auto done = std::make_shared<Latch>();
      IoRuntime::Shared().Post([done] { done->Open(); });
      done->Wait();
      ++*finished;
    });
  }
  EXPECT_TRUE(test_support::Eventually([&] { return *finished == kWaiters; })) << *finished;
}

}  // namespace
}  // namespace common
