/*
 * The package gets one logger named after it, created on first use by a thread-safe static and
 * then shared.
 */
#include "didarazurodevavovidarivozi/log.h"

#include "glog/tracker.h"

namespace didarazurodevavovidarivozi {

const glog::Logger& Log() {
  static const glog::Logger logger =
      glog::Tracker::Instance().NewLogger("didarazurodevavovidarivozi");
  return logger;
}

}  // namespace didarazurodevavovidarivozi
