#pragma once

#include <string>

#include "common/error.h"
#include "common/text.h"

namespace switchboard_sim {

// A made-up sibling of a real interface, for load tests: the n-th copy (n from 1) of a real
// SEARCH_RESPONSE with the same endpoints, the friendly name "<name> <n+1>" (the name cut so
// that the number fits the 30-byte field), and the serial number and MAC address (when the
// interface reports one) counted up by n. The same n always gives the same copy, so that a
// later search round refreshes the copies instead of adding new ones.
struct SyntheticInterface {
  common::Bytes SearchResponse;
  std::string Name;
};

common::Result<SyntheticInterface> SyntheticCopy(common::ByteView search_response, int n);

}  // namespace switchboard_sim
