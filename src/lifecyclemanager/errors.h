/*
 * Base errors that the manager's not-registered and already-running failures wrap.
 */
#pragma once

#include "common/error.h"

namespace lifecyclemanager {

inline const common::Error ErrNotFound("not found");
inline const common::Error ErrAlreadyRunning("already running");

}  // namespace lifecyclemanager
