#pragma once

// A tool's KNXnet/IP search: one SEARCH_REQUEST to 224.0.23.12:3671 out of a given interface
// address, and the times at which the answers arrive.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bench {

struct SearchResult {
  long Responses = 0;  // every SEARCH_RESPONSE
  long Matching = 0;   // those whose friendly name starts with the prefix asked for
  double FirstMs = 0;  // from sending to the first matching answer
  double LastMs = 0;   // from sending to the last matching answer counted
};

// Collects answers until `expect` matching ones arrived or `timeout` passed.
common::Result<SearchResult> Search(const std::string& from, std::string_view name_prefix,
                                    long expect, std::chrono::milliseconds timeout);

}  // namespace bench
