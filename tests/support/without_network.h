#pragma once

#include <sched.h>

#include <functional>
#include <thread>

#include "common/io_runtime.h"

namespace tovra_test {

// Runs body on a thread moved into a network namespace of its own, where even the loopback
// interface is down and no route exists; sockets it opens stay in there. False when the system
// refuses the namespace (no CAP_SYS_ADMIN).
inline bool RunWithoutNetwork(const std::function<void()>& body) {
  // The shared runtime's threads must start out here: the thread below would pass its
  // namespace on to them, and the kernel queries they make would look into an empty one.
  common::IoRuntime::Shared();
  bool isolated = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    body();
  }).join();
  return isolated;
}

}  // namespace tovra_test
