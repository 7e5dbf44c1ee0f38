#include <gtest/gtest.h>

#include <thread>

#include "common/latch.h"
#include "common/wait_group.h"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, LatchReleasesWaitersOnceOpenedAndStaysOpen) {
  Latch latch;
  EXPECT_FALSE(latch.WaitFor(5ms));
  std::thread opener([&] { latch.Open(); });
  latch.Wait();
  opener.join();
  EXPECT_TRUE(latch.WaitFor(0ns));
}

TEST(SyncTest, WaitGroupWaitsUntilEveryTaskIsDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ns));
  wg.Add(2);
  wg.Done();
  EXPECT_FALSE(wg.WaitFor(5ms));
  EXPECT_EQ(wg.Count(), 1);
  std::thread task([&] { wg.Done(); });
  wg.Wait();
  task.join();
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace common
