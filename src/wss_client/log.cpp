#include "wss_client/log.h"

#include "glog/tracker.h"

namespace wss_client {

const glog::Logger& Log() {
  static const glog::Logger logger = glog::Tracker::Instance().NewLogger("wssclient");
  return logger;
}

}  // namespace wss_client
