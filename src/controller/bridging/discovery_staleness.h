#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

namespace controller {

// RFC 3339 text ("2024-05-01T12:00:00+02:00", optional fraction, "Z" or an offset).
common::Result<common::Time> ParseRFC3339(std::string_view text);

// How long an interface may go unreported: twice its interval (1 s to an hour) plus 500 ms.
int EffectiveDiscoveryInterval(int intervalSeconds);
common::Duration DiscoveryEntryTimeout(int intervalSeconds);

// An entry is stale when it was last reported before now - timeout and its server, if it
// recorded any traffic, has been quiet since before that limit too.
bool IsStaleDiscoveryEntry(common::Time reported, std::optional<common::Time> lastActivity,
                           int intervalSeconds, common::Time now);

// The later of the server's last read and last write; empty when it recorded neither.
std::optional<common::Time> LaterOf(std::optional<common::Time> a, std::optional<common::Time> b);

}  // namespace controller
