#pragma once

#include "glog/logger.h"

namespace wss_client {

// The package's named logger, "wssclient".
const glog::Logger& Log();

}  // namespace wss_client
