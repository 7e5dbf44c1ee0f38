#pragma once

#include <string_view>

#include "common/error.h"

namespace controller {

// True for a ws:// or http:// address whose host is not this machine's loopback: the relay's
// frames or the PIN and token would cross the network readable on the way.
bool LeavesMachineUnencrypted(std::string_view url);

// Such an address is a developer's switch like skipping certificate checks: refused, with an
// error naming what (e.g. "relay") and the address, unless debug mode is on.
common::Status AdmitUnencrypted(std::string_view url, std::string_view what, bool debugMode);

}  // namespace controller
