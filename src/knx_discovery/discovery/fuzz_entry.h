#pragma once

// libFuzzer-style entry point for the search-response toolbox: takes arbitrary bytes, must
// never crash or read outside them, aborts when a property fails, returns 0.

#include <cstddef>
#include <cstdint>

namespace knx_discovery::discovery {

// ParseDiscoveryResponse, ModifyIPAndPort and ModifyFriendlyName; edits keep the length, leave
// the input alone and read back as written.
int FuzzSearchResponse(const std::uint8_t* data, std::size_t size);

}  // namespace knx_discovery::discovery
