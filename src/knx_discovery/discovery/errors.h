/*
 * The one error value that every malformed-frame failure in discovery wraps.
 */
#pragma once

#include "common/error.h"

namespace knx_discovery::discovery {

inline const common::Error ErrInvalid("invalid");

}  // namespace knx_discovery::discovery
