#pragma once

#include <functional>

#include "common/error.h"

namespace lifecyclemanager {

// Starts a thread that calls shutdown on SIGINT, SIGTERM and SIGHUP, and exits the process
// with status 0 after SIGINT or SIGTERM.
void WatchSignals(std::function<common::Status()> shutdown);

}  // namespace lifecyclemanager
