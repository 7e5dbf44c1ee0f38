#pragma once

#include <string_view>

#include "common/time_text.h"
#include "glog/logger.h"

namespace wss_client {

// Whether the connection token has expired, read without checking its signature. A token that
// cannot be parsed at all counts as not expired (the relay decides); one without a numeric
// "exp" counts as expired.
bool TokenExpired(std::string_view token, const glog::Logger& log,
                  common::Time now = common::Clock::now());

}  // namespace wss_client
