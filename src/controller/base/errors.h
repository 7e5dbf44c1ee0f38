/*
 * Defines the controller's fixed error causes as inline constants, so every file that includes the
 * header refers to the same object for each cause.
 */
#pragma once

#include "common/error.h"

namespace controller {

// The controller's fixed causes; callers test for them with common::Is.
inline const common::Error ErrInvalid("invalid");
inline const common::Error ErrNotFound("not found");
inline const common::Error ErrDisconnected("disconnected");
inline const common::Error ErrAlreadyExists("already exists");
inline const common::Error ErrAlreadyStarted("already started");
inline const common::Error ErrExpired("expired");
inline const common::Error ErrInvalidResponse("invalid response");
inline const common::Error ErrGenericError("generic error");
inline const common::Error ErrNotSupported("not supported");
// Unlike the others, this cause names the controller in its text.
inline const common::Error ErrStopping("controller is stopping");

}  // namespace controller
