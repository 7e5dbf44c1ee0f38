#pragma once

// The routing header in front of every KNXnet/IP frame carried through the relay: three 6-byte
// IPv4 endpoints (origin, server, target), and the key of the handlers that answer a tool
// endpoint.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "udp_server/endpoint.h"

namespace controller {

inline constexpr std::size_t kEndpointSize = 6;
inline constexpr std::size_t kRoutingHeaderSize = 3 * kEndpointSize;

// IPv4 address in network order, then the port high byte first. An IPv4-mapped IPv6 address
// counts as IPv4; the zone is ignored.
common::Result<std::array<std::uint8_t, kEndpointSize>> EncodeEndpoint6Byte(
    const udp_server::UDPEndpoint& endpoint);

common::Result<udp_server::UDPEndpoint> DecodeEndpoint6Byte(common::ByteView bytes);

// The encodings back to back; the first endpoint that cannot be encoded fails the whole.
common::Result<common::Bytes> JoinEncodeEndpoints(
    std::span<const udp_server::UDPEndpoint> endpoints);
// The same appended to out, which a failure leaves as it was: the frame that follows the header
// can then share its buffer.
common::Status AppendEncodedEndpoints(std::span<const udp_server::UDPEndpoint> endpoints,
                                      common::Bytes& out);

// Every 6-byte slot decoded, in order; the length must be a multiple of 6.
common::Result<std::vector<udp_server::UDPEndpoint>> SplitDecodeEndpoints(common::ByteView bytes);

// "server|peer" with both as address:port.
std::string GetUDPHandlerKey(const udp_server::UDPEndpoint& server,
                             const udp_server::UDPEndpoint& peer);

}  // namespace controller
