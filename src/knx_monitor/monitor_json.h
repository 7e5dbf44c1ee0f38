#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "knx_monitor/tunnel_monitor.h"

namespace knx_monitor {

// {"telegrams": [{"seq", "time", "direction", "server", "channel", "counter", "code", "source",
// "destination", "priority", "repeat", "hops", "service", "data", "length"}...], "lastSeq"}.
nlohmann::json TelegramsJson(const TelegramBatch& batch);

// One entry per tunnel: "server", "channel" and the counters under snake_case keys.
nlohmann::json CountersJson(const std::vector<TunnelCounters>& counters);

}  // namespace knx_monitor
