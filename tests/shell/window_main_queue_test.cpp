#include "shell/window_main_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace shell {
namespace {

// As after gtk_main has returned, no loop runs and no thread owns the main context: work handed
// over by other threads (a reply to a call still in flight at close) waits for the GTK thread's
// drain and runs there, in the order it came.
TEST(WindowMainQueueTest, WorkFromOtherThreadsRunsOnlyInTheDrainingThreadInOrder) {
  DrainMainContext();
  std::vector<std::thread::id> ranOn;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    std::thread caller([&, i] {
      QueueOnMainContext([&, i] {
        ranOn.push_back(std::this_thread::get_id());
        order.push_back(i);
      });
    });
    caller.join();
  }
  EXPECT_TRUE(order.empty()) << "ran on the thread that handed it over";
  DrainMainContext();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace shell
