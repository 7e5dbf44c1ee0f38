#include "wss_client/log.h"

#include "glog/tracker.h"

namespace wss_client {

const glog::Logger& Log() {
  // Never destroyed: pool tasks may still log while the process exits.
  static const glog::Logger& logger =
      *new glog::Logger(glog::Tracker::Instance().NewLogger("wssclient"));
  return logger;
}

}  // namespace wss_client
