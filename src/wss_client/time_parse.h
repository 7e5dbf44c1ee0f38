#pragma once

#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

namespace wss_client {

// Reads an RFC 3339 date-time ("2026-12-15T11:07:42.5+01:00", "...Z"); the fraction may have up
// to nine digits.
common::Result<common::Time> ParseRFC3339(std::string_view text);

}  // namespace wss_client
