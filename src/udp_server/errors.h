/*
 * Error values the package wraps into its failures: invalid input, and starting or stopping in the
 * wrong state.
 */
#pragma once

#include "common/error.h"

namespace udp_server {

inline const common::Error ErrInvalid("invalid");
inline const common::Error ErrAlreadyRunning("already running");
inline const common::Error ErrNotRunning("not running");

}  // namespace udp_server
