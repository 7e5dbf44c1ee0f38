#pragma once

#include "glog/logger.h"

namespace udp_server {

// The package's named logger, "udpserver".
const glog::Logger& Log();

}  // namespace udp_server
