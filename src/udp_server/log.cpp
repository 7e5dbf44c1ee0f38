#include "udp_server/log.h"

#include "glog/tracker.h"

namespace udp_server {

const glog::Logger& Log() {
  // Never destroyed: pool tasks may still log while the process exits.
  static const glog::Logger& logger =
      *new glog::Logger(glog::Tracker::Instance().NewLogger("udpserver"));
  return logger;
}

}  // namespace udp_server
