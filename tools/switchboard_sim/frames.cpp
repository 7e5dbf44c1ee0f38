/*
 * Encodes the JSON bodies of relay frame types 3, 5, 6 and 7, and the binary routing header of
 * type 1. ordered_json keeps keys in the order they are written instead of sorting them. The
 * type-1 header is three 6-byte IPv4 endpoints, each four address bytes followed by a big-endian
 * port, 18 bytes in all before the datagram. ParseRoutingHeader reads that layout and
 * BuildRoutedFrame writes it.
 */
#include "switchboard_sim/frames.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "wss_client/typed_message.h"

namespace switchboard_sim {
namespace {

using nlohmann::ordered_json;

udp_server::UDPEndpoint DecodeEndpoint(common::ByteView six) {
  return {udp_server::IPAddress::V4(six[0], six[1], six[2], six[3]),
          static_cast<std::uint16_t>(six[4] << 8 | six[5]),
          {}};
}

// Returns false and appends nothing for an address with no IPv4 form; the port goes high byte
// first.
bool AppendEndpoint(common::Bytes& out, const udp_server::UDPEndpoint& endpoint) {
  const auto v4 = endpoint.Address.To4();
  if (!v4) return false;
  out.insert(out.end(), v4->begin(), v4->end());
  out.push_back(static_cast<std::uint8_t>(endpoint.Port >> 8));
  out.push_back(static_cast<std::uint8_t>(endpoint.Port & 0xff));
  return true;
}

}  // namespace

std::string LatencyTableJSON(std::string_view user_tunnel, std::int64_t user_latency_us,
                             std::string_view device_tunnel, std::int64_t device_latency_us,
                             common::Time now) {
  // One timestamp is shared by both rows.
  const std::string seen = common::FormatRFC3339Nano(now);
  return ordered_json::array({
                                 {{"tunnelId", user_tunnel},
                                  {"role", kUserRole},
                                  {"latencyUs", user_latency_us},
                                  {"lastSeen", seen}},
                                 {{"tunnelId", device_tunnel},
                                  {"role", kDeviceRole},
                                  {"latencyUs", device_latency_us},
                                  {"lastSeen", seen}},
                             })
      .dump();
}

std::string NotifyJSON(std::string_view event_type, std::string_view tunnel_id,
                       std::string_view role, std::string_view reason, common::Time now) {
  ordered_json data = {{"tunnelId", tunnel_id}, {"role", role}};
  // Other event types carry only tunnelId and role.
  if (event_type == "disconnect") data["reason"] = reason;
  return ordered_json{
      {"eventType", event_type}, {"time", common::FormatRFC3339Nano(now)}, {"data", data}}
      .dump();
}

std::string DisconnectJSON(common::Time issued_at, std::string_view reason) {
  return ordered_json{{"issuedAt", common::FormatRFC3339Nano(issued_at)}, {"reason", reason}}
      .dump();
}

// Examples: 0.2 gives 1, 2.1 gives 3, NaN or a negative gives 1. Anything at or above 2147483647
// (INT32_MAX) is capped there.
std::int64_t IntervalSecondsFor(double interval_seconds) {
  if (!(interval_seconds > 1)) return 1;  // also NaN
  if (interval_seconds >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int64_t>(std::ceil(interval_seconds));
}

// The timestamp uses FormatRFC3339 without nanoseconds. The response is carried as Base64 along
// with its raw byte count. error_handler_t::replace makes dump put U+FFFD in place of invalid
// UTF-8 in the device name instead of throwing.
std::string DiscoveryItemJSON(common::ByteView search_response, std::int64_t interval_seconds,
                              std::string_view device_name, const udp_server::UDPEndpoint& sender,
                              common::Time now) {
  return ordered_json{
      {"deviceName", device_name},
      {"address", sender.String()},
      {"timestamp", common::FormatRFC3339(now)},
      {"dataSize", search_response.size()},
      {"data", common::Base64Encode(search_response)},
      {"intervalSeconds", interval_seconds},
  }
      .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Reads only the first 18 bytes; the caller takes the datagram behind them with
// subspan(kRoutingHeaderSize). Shorter content fails with ErrBadFrame, for example "routing header
// needs 18 bytes, got 5".
common::Result<RoutingHeader> ParseRoutingHeader(common::ByteView content) {
  if (content.size() < kRoutingHeaderSize) {
    return common::Fail(common::Wrapf(ErrBadFrame, "routing header needs {} bytes, got {}",
                                      kRoutingHeaderSize, content.size()));
  }
  return RoutingHeader{DecodeEndpoint(content.subspan(0, 6)), DecodeEndpoint(content.subspan(6, 6)),
                       DecodeEndpoint(content.subspan(12, 6))};
}

// Fails with ErrBadFrame if any of the three endpoints is not IPv4. Otherwise it appends the
// datagram unchanged and wraps the result as a MessageTypeUDP frame.
common::Result<common::Bytes> BuildRoutedFrame(const udp_server::UDPEndpoint& origin,
                                               const udp_server::UDPEndpoint& server,
                                               const udp_server::UDPEndpoint& sender,
                                               common::ByteView datagram) {
  common::Bytes content;
  content.reserve(kRoutingHeaderSize + datagram.size());
  if (!AppendEndpoint(content, origin) || !AppendEndpoint(content, server) ||
      !AppendEndpoint(content, sender)) {
    return common::Fail(common::Wrap(ErrBadFrame, "routing header endpoints must be IPv4"));
  }
  content.insert(content.end(), datagram.begin(), datagram.end());
  return wss_client::BuildFrame(wss_client::MessageTypeUDP, content);
}

}  // namespace switchboard_sim
