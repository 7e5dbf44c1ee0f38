#pragma once

#include "glog/logger.h"

namespace didarazurodevavovidarivozi {

// The package's named logger, "didarazurodevavovidarivozi".
const glog::Logger& Log();

}  // namespace didarazurodevavovidarivozi
