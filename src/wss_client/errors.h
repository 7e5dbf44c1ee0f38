/*
 * Shared error values of the relay client, each a fixed message that callers return as is or wrap
 * with more context.
 */
#pragma once

#include "common/error.h"

namespace wss_client {

inline const common::Error ErrClientNotRunning("client is not running");
inline const common::Error ErrOperationFailed("operation failed");
inline const common::Error ErrOperationTimedOut("operation timed out");
inline const common::Error ErrInvalid("invalid");

}  // namespace wss_client
