#include "common/task_sequence.h"

#include <deque>
#include <mutex>

#include "common/io_runtime.h"

namespace common {

struct TaskSequence::State {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool draining = false;  // a pool task is running the queue

  // Runs queued tasks until none is left; one pool thread at a time does this.
  static void Drain(const std::shared_ptr<State>& state) {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(state->mu);
        if (state->queue.empty()) {
          state->draining = false;
          return;
        }
        task = std::move(state->queue.front());
        state->queue.pop_front();
      }
      RunRecoveringPanics(task);
    }
  }
};

TaskSequence::TaskSequence() : state_(std::make_shared<State>()) {}

TaskSequence::~TaskSequence() = default;

void TaskSequence::Post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back(std::move(task));
    if (state_->draining) return;
    state_->draining = true;
  }
  IoRuntime::Shared().Post([state = state_] { State::Drain(state); });
}

}  // namespace common
