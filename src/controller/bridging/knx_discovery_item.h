#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/text.h"

namespace controller {

// What the home sends for every KNX IP interface its own search found.
struct KNXDiscoveryItem {
  std::string DeviceName;
  std::string Address;
  std::string Timestamp;
  std::int64_t DataSize = 0;
  std::string Data;  // the interface's SEARCH_RESPONSE, base64
  std::int64_t IntervalSeconds = 0;
};

// Decodes one JSON object. Keys match without regard to case (an exact match wins); unknown
// keys are ignored, missing ones stay empty; a value of the wrong kind fails.
common::Result<KNXDiscoveryItem> ParseKNXDiscoveryMessage(common::ByteView content);

}  // namespace controller
