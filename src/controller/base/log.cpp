#include "controller/base/log.h"

#include "glog/tracker.h"

namespace controller {

const glog::Logger& Log() {
  // Never destroyed: pool tasks may still log while the process exits.
  static const glog::Logger& logger =
      *new glog::Logger(glog::Tracker::Instance().NewLogger("didarazurodevavovidarivozi"));
  return logger;
}

}  // namespace controller
