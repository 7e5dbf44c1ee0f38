#pragma once

#include "glog/logger.h"

namespace lifecyclemanager {

// The package's named logger, "lifecyclemanager".
const glog::Logger& Log();

}  // namespace lifecyclemanager
