#pragma once

#include <string>

namespace controller {

// The relay URL with its scheme made ws:// (from http://) or wss:// (from https://, or put in
// front of a URL without a WebSocket scheme).
std::string FixRelayScheme(const std::string& url);

}  // namespace controller
