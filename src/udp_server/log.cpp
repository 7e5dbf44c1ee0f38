#include "udp_server/log.h"

#include "glog/tracker.h"

namespace udp_server {

const glog::Logger& Log() {
  static const glog::Logger logger = glog::Tracker::Instance().NewLogger("udpserver");
  return logger;
}

}  // namespace udp_server
