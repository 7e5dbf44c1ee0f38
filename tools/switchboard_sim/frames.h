#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "common/time_text.h"
#include "udp_server/endpoint.h"

// The contents of the frames the relay and the home agent send.
namespace switchboard_sim {

inline const common::Error ErrBadFrame("invalid frame");

inline constexpr std::string_view kUserRole = "user";
inline constexpr std::string_view kDeviceRole = "device";

// A type-3 latency table: the client's own tunnel ("user") and the home agent's ("device").
std::string LatencyTableJSON(std::string_view user_tunnel, std::int64_t user_latency_us,
                             std::string_view device_tunnel, std::int64_t device_latency_us,
                             common::Time now);

// A type-7 event about another peer of the tunnel; reason only for "disconnect".
std::string NotifyJSON(std::string_view event_type, std::string_view tunnel_id,
                       std::string_view role, std::string_view reason, common::Time now);

// A type-6 notice: {"issuedAt": ..., "reason": ...}.
std::string DisconnectJSON(common::Time issued_at, std::string_view reason);

// The whole seconds the home reports as its search interval: rounded up, at least 1.
std::int64_t IntervalSecondsFor(double interval_seconds);

// A type-5 discovery item for one SEARCH_RESPONSE the home received from sender.
std::string DiscoveryItemJSON(common::ByteView search_response, std::int64_t interval_seconds,
                              std::string_view device_name, const udp_server::UDPEndpoint& sender,
                              common::Time now);

// The routing header in front of a tunnelled KNXnet/IP frame.
struct RoutingHeader {
  udp_server::UDPEndpoint Origin;  // the local tool
  udp_server::UDPEndpoint Server;  // the application's local server standing for the interface
  udp_server::UDPEndpoint Target;  // the interface, as the home sees it
};

inline constexpr std::size_t kRoutingHeaderSize = 18;

// Splits a type-1 content into its header and the KNXnet/IP frame behind it.
common::Result<RoutingHeader> ParseRoutingHeader(common::ByteView content);

// A whole type-1 frame: origin, server, sender (IPv4 endpoints), then the datagram unchanged.
common::Result<common::Bytes> BuildRoutedFrame(const udp_server::UDPEndpoint& origin,
                                               const udp_server::UDPEndpoint& server,
                                               const udp_server::UDPEndpoint& sender,
                                               common::ByteView datagram);

}  // namespace switchboard_sim
