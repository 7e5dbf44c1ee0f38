#pragma once

#include <functional>
#include <memory>

namespace common {

// Tasks posted through one sequence run on the shared task pool one at a time, in the order
// they were posted. For work whose order a peer depends on, such as the frames of one KNX
// tunnel, whose sequence counters make a reordered frame a lost one.
class TaskSequence {
 public:
  TaskSequence();
  // Tasks already posted still run; the state they need is shared with them.
  ~TaskSequence();
  TaskSequence(const TaskSequence&) = delete;
  TaskSequence& operator=(const TaskSequence&) = delete;

  void Post(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common
