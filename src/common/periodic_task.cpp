/*
 * Runs a function repeatedly. Each expiry of a strand-bound timer posts the function to the
 * control pool, and the next wait is armed on the strand only after the run returns. Runs
 * therefore never overlap, and each interval counts from the end of a run. The destructor sets
 * stopped and cancels the timer on the strand, while every callback keeps State alive and checks
 * stopped first.
 */
#include "common/periodic_task.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/io_runtime.h"

namespace common {

struct PeriodicTask::State : std::enable_shared_from_this<State> {
  State(std::chrono::nanoseconds every, std::function<void()> f)
      : interval(every),
        fn(std::move(f)),
        timer(boost::asio::make_strand(IoRuntime::Shared().Context())) {}

  void Schedule() {
    timer.expires_after(interval);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      IoRuntime::Shared().PostControl([self] {
        if (self->stopped) return;
        self->fn();
        if (self->stopped) return;
        // Rearming goes back onto the timer's strand, because this code runs on a control pool
        // thread.
        boost::asio::post(self->timer.get_executor(), [self] {
          if (!self->stopped) self->Schedule();
        });
      });
    });
  }

  std::chrono::nanoseconds interval;
  std::function<void()> fn;
  // On a strand of its own: the timer is touched by scheduling and by cancellation.
  boost::asio::steady_timer timer;
  std::atomic<bool> stopped = false;
};

PeriodicTask::PeriodicTask(std::chrono::nanoseconds interval, std::function<void()> fn)
    : state_(std::make_shared<State>(interval, std::move(fn))) {
  boost::asio::post(state_->timer.get_executor(), [s = state_] { s->Schedule(); });
}

PeriodicTask::~PeriodicTask() {
  state_->stopped = true;
  boost::asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
}

}  // namespace common
