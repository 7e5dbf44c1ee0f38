#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace common {

// Runs task; an exception escaping it is reported on standard error, so that the thread that
// runs it goes on.
void RunRecoveringPanics(const std::function<void()>& task);

// The process's I/O runtime: one io_context served by one thread for all sockets and
// timers, and a pool for "a task of its own" work that may block. Handlers on the io_context
// must never block; blocking work goes through Post.
class IoRuntime {
 public:
  static IoRuntime& Shared();

  boost::asio::io_context& Context();
  // Runs task on the pool. An exception escaping it is reported on standard error and the
  // pool goes on.
  void Post(std::function<void()> task);
  // Runs task on the control pool: work that starts, stops or waits for other work (stopping a
  // server waits for its datagram tasks; a disconnect waits for a binding's work), so that it
  // never holds every thread that what it waits for needs.
  void PostControl(std::function<void()> task);

  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

 private:
  IoRuntime();
  // Stops and joins the I/O and task threads; queued work never runs after it.
  void StopThreads();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common
