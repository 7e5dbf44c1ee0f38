#include "common/task_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Several posters at once: each poster's tasks run in its order, never two tasks at a time,
// and a task that throws does not stop the ones after it.
TEST(TaskSequenceTest, RunsTasksOneAtATimeInPostingOrder) {
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 200;
  common::TaskSequence sequence;
  std::mutex mu;
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasksEach; ++i) {
        sequence.Post([&, p, i] {
          if (++inside > 1) overlapped = true;
          {
            std::lock_guard lock(mu);
            seen[p].push_back(i);
          }
          --inside;
          if (i % 50 == 0) throw std::runtime_error("a task's bug");
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  // Runs after every task posted before it.
  auto last = std::make_shared<std::promise<void>>();
  auto done = last->get_future();
  sequence.Post([last] { last->set_value(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(kTasksEach);
  for (int i = 0; i < kTasksEach; ++i) expected[i] = i;
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(seen[p], expected) << "poster " << p;
}

}  // namespace
