/*
 * Decodes the relay's JSON latency table into LatencyInfo entries, and turns a measured round trip
 * into a one-way latency with its display text. ReadEntry checks each entry key by key, using
 * ReadText for string keys and ParseRFC3339 for the timestamp; the first mismatch stops the
 * decode, and its error becomes the result for the whole table.
 */
#include "wss_client/latency.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "wss_client/time_parse.h"

namespace wss_client {
namespace {

using nlohmann::json;

common::Error Mismatch(std::string_view key, const json& value) {
  return common::Errorf("cannot decode JSON {} into the field \"{}\"", value.type_name(), key);
}

common::Status ReadText(const json& entry, const char* key, std::string& out) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  // Only strings are accepted here; a number or an object fails the entry, with a message naming
  // both the key and the JSON kind found.
  if (!it->is_string()) return common::Fail(Mismatch(key, *it));
  out = it->get<std::string>();
  return {};
}

common::Status ReadEntry(const json& entry, LatencyInfo& info) {
  // A null entry is accepted and is added to the table as an all-default LatencyInfo.
  if (entry.is_null()) return {};
  if (!entry.is_object()) return common::Fail(Mismatch("latency entry", entry));
  if (auto s = ReadText(entry, "tunnelId", info.TunnelID); !s) return s;
  if (auto s = ReadText(entry, "role", info.Role); !s) return s;
  if (const auto it = entry.find("latencyUs"); it != entry.end() && !it->is_null()) {
    // Accepts signed integers, and unsigned ones up to the int64 maximum; floats are rejected, and
    // so is 9223372036854775808, which would not fit the field.
    const bool fits = it->is_number_integer() &&
                      (!it->is_number_unsigned() ||
                       it->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return common::Fail(Mismatch("latencyUs", *it));
    info.Latency = it->get<std::int64_t>();
  }
  if (const auto it = entry.find("lastSeen"); it != entry.end() && !it->is_null()) {
    if (!it->is_string()) return common::Fail(Mismatch("lastSeen", *it));
    auto time = ParseRFC3339(it->get_ref<const std::string&>());
    if (!time) return common::Fail(time.error());
    info.LastSeen = *time;
  }
  return {};
}

}  // namespace

common::Result<std::vector<LatencyInfo>> DecodeLatencyTable(common::ByteView content) {
  // Depth is checked on the raw text before parsing, so deeply nested input is refused before
  // anything is built from it.
  if (common::NestsDeeperThan(common::AsText(content))) {
    return common::Fail(common::Error("latency table: JSON nests too deeply"));
  }
  json value;
  try {
    value = json::parse(content.begin(), content.end());
  } catch (const json::exception& e) {
    return common::Fail(common::Error(e.what()));
  }
  std::vector<LatencyInfo> table;
  // A top-level null decodes as an empty table, not an error.
  if (value.is_null()) return table;
  if (!value.is_array()) return common::Fail(Mismatch("latency table", value));
  table.reserve(value.size());
  for (const json& entry : value) {
    LatencyInfo info;
    if (auto s = ReadEntry(entry, info); !s) return common::Fail(s.error());
    table.push_back(std::move(info));
  }
  return table;
}

LatencyMeasurement ComputeLatency(std::chrono::nanoseconds round_trip) {
  LatencyMeasurement m;
  // Division truncates: 2,001,999 ns gives a 2001 µs round trip and 1000 µs one way, which is
  // shown as "1.00 ms" because 1000 is not below the threshold.
  m.RttUs = round_trip.count() / 1000;
  m.LatencyUs = m.RttUs / 2;
  m.Text = m.LatencyUs < 1000 ? fmt::format("{} µs", m.LatencyUs)
                              : fmt::format("{:.2f} ms", static_cast<double>(m.LatencyUs) / 1000);
  return m;
}

}  // namespace wss_client
