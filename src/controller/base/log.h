#pragma once

#include "glog/logger.h"

namespace controller {

// The package's named logger, "didarazurodevavovidarivozi".
const glog::Logger& Log();

}  // namespace controller
