#include "common/io_runtime.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace common {
namespace {

// One I/O thread: handlers only start non-blocking work, so a second thread adds no
// throughput on a small machine, and the two would wake each other for every completion (a
// tunnelling round trip cost 20 context switches instead of 6).
constexpr int kIoThreads = 1;
// Tasks may wait on a peer for a while (retries, time limits), so the pool is wider than the
// machine.
constexpr int kTaskThreads = 16;
// Control work (stopping servers, disconnects, discoveries, connects, bound calls) waits for
// datagram tasks; on a pool of its own it can never hold every thread those need.
constexpr int kControlThreads = 8;

void ReportPanic(const char* what) {
  const std::string line = std::string("PANIC RECOVERED in task: ") + what + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void RunRecoveringPanics(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    ReportPanic(e.what());
  } catch (...) {
    ReportPanic("unknown exception");
  }
}

struct IoRuntime::Impl {
  boost::asio::io_context io{kIoThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  boost::asio::thread_pool tasks{kTaskThreads};
  boost::asio::thread_pool control{kControlThreads};
};

IoRuntime::IoRuntime() : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < kIoThreads; ++i) {
    impl_->io_threads.emplace_back([this] {
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          ReportPanic(e.what());
        }
      }
    });
  }
}

IoRuntime::~IoRuntime() = default;

void IoRuntime::StopThreads() {
  impl_->work.reset();
  impl_->io.stop();
  // An exit called on one of these threads must not wait for itself.
  bool on_pool = false;
  for (auto& t : impl_->io_threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      on_pool = true;
    } else if (t.joinable()) {
      t.join();
    }
  }
  for (boost::asio::thread_pool* pool : {&impl_->control, &impl_->tasks}) {
    pool->stop();
    if (!on_pool && !impl_->control.get_executor().running_in_this_thread() &&
        !impl_->tasks.get_executor().running_in_this_thread()) {
      pool->join();
    }
  }
}

IoRuntime& IoRuntime::Shared() {
  // The threads stop at exit, before the objects made before this one are destroyed; the
  // runtime itself stays, because a thread of someone else's (a component's start worker) may
  // still drop the last reference to a timer or socket of it after that.
  static IoRuntime& runtime = []() -> IoRuntime& {
    auto* made = new IoRuntime;
    std::atexit([] { Shared().StopThreads(); });
    return *made;
  }();
  return runtime;
}

boost::asio::io_context& IoRuntime::Context() {
  return impl_->io;
}

void IoRuntime::Post(std::function<void()> task) {
  boost::asio::post(impl_->tasks, [task = std::move(task)] { RunRecoveringPanics(task); });
}

void IoRuntime::PostControl(std::function<void()> task) {
  boost::asio::post(impl_->control, [task = std::move(task)] { RunRecoveringPanics(task); });
}

}  // namespace common
