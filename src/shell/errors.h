/*
 * Error values shared across the shell: unknown method, invalid argument, not allowed.
 */
#pragma once

#include "common/error.h"

namespace shell {

inline const common::Error ErrUnknownMethod("unknown method");
inline const common::Error ErrInvalidArgument("invalid argument");
inline const common::Error ErrNotAllowed("not allowed");

}  // namespace shell
