/*
 * Implements Lifetime on one State shared by all copies: a mutex guards the raised flag and a map
 * of callbacks keyed by increasing IDs, and a condition variable wakes WaitFor. Child ties a new
 * State to its parent through one such callback.
 */
#include "wss_client/lifetime.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace wss_client {

struct Lifetime::State {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  // Starts at 1 because OnRaise returns 0 for a callback it ran at once, so 0 never names a stored
  // callback.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  glog::Context values;
};

Lifetime::Lifetime(glog::Context values) : state_(std::make_shared<State>()) {
  state_->values = std::move(values);
}

Lifetime Lifetime::Child() const {
  Lifetime child(state_->values);
  // The parent holds the child weakly, so a child that is dropped is not kept alive.
  OnRaise([weak = std::weak_ptr<State>(child.state_)] {
    if (auto state = weak.lock()) {
      Lifetime raised;
      raised.state_ = std::move(state);
      raised.Raise();
    }
  });
  return child;
}

void Lifetime::Raise() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    const std::lock_guard lock(state_->mu);
    // A second Raise returns here, so each stored callback runs at most once.
    if (state_->raised) return;
    state_->raised = true;
    // Callbacks are moved out and run after the lock is released, so a callback may call back into
    // this Lifetime without deadlock; they run in ID order, which is registration order.
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Lifetime::Raised() const {
  const std::lock_guard lock(state_->mu);
  return state_->raised;
}

std::uint64_t Lifetime::OnRaise(std::function<void()> fn) const {
  {
    const std::lock_guard lock(state_->mu);
    if (!state_->raised) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Lifetime::Remove(std::uint64_t id) const {
  const std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

bool Lifetime::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->raised; });
}

const glog::Context& Lifetime::Values() const {
  return state_->values;
}

}  // namespace wss_client
