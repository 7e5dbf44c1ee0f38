#include "common/task_sequence.h"

#include <unistd.h>

#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include "common/io_runtime.h"

namespace common {
namespace {

void ReportPanic(const char* what) {
  const std::string line = std::string("PANIC RECOVERED in task: ") + what + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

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
      try {
        task();
      } catch (const std::exception& e) {
        ReportPanic(e.what());
      } catch (...) {
        ReportPanic("unknown exception");
      }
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
