#pragma once

#include <cstdint>
#include <string>

#include "common/text.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "udp_server/endpoint.h"

namespace controller {

// What one discovery item says about a remote interface, once decoded.
struct DiscoveryFacts {
  common::Bytes Response;  // the decoded SEARCH_RESPONSE
  udp_server::UDPEndpoint Remote;
  std::string PrefixedName;
  int IntervalSeconds = 0;
};

inline const std::string kHomePrefix = "QX ";

}  // namespace controller
