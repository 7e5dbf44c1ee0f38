#pragma once

#include <string_view>

namespace common {

// True for "localhost" (any case) and for addresses of the loopback ranges (127.0.0.0/8, ::1):
// what is sent there never leaves the machine.
bool IsLoopbackHost(std::string_view host);

}  // namespace common
