/*
 * Encodes and decodes the routing header's endpoints as 6-byte slots and builds the handler-table
 * key. AppendEncodedEndpoints does the work for JoinEncodeEndpoints, and SplitDecodeEndpoints runs
 * DecodeEndpoint6Byte on each slot in turn.
 */
#include "controller/bridging/routing_header.h"

#include <algorithm>

#include "controller/base/errors.h"

namespace controller {

common::Result<std::array<std::uint8_t, kEndpointSize>> EncodeEndpoint6Byte(
    const udp_server::UDPEndpoint& endpoint) {
  const auto v4 = endpoint.Address.To4();
  if (!v4) return common::Fail(common::Wrap(ErrInvalid, "only IPv4 addresses are supported"));
  return std::array<std::uint8_t, kEndpointSize>{(*v4)[0],
                                                 (*v4)[1],
                                                 (*v4)[2],
                                                 (*v4)[3],
                                                 static_cast<std::uint8_t>(endpoint.Port >> 8),
                                                 static_cast<std::uint8_t>(endpoint.Port & 0xff)};
}

common::Result<udp_server::UDPEndpoint> DecodeEndpoint6Byte(common::ByteView bytes) {
  if (bytes.size() != kEndpointSize) {
    return common::Fail(
        common::Wrap(ErrInvalid, "data must be exactly 6 bytes to decode an endpoint"));
  }
  // The port comes from bytes 4 and 5, so 0E 57 gives 3671. The zone is left empty.
  return udp_server::UDPEndpoint{udp_server::IPAddress::V4(bytes[0], bytes[1], bytes[2], bytes[3]),
                                 static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]),
                                 {}};
}

common::Result<common::Bytes> JoinEncodeEndpoints(
    std::span<const udp_server::UDPEndpoint> endpoints) {
  common::Bytes out;
  if (auto appended = AppendEncodedEndpoints(endpoints, out); !appended) {
    return common::Fail(std::move(appended.error()));
  }
  return out;
}

common::Status AppendEncodedEndpoints(std::span<const udp_server::UDPEndpoint> endpoints,
                                      common::Bytes& out) {
  const std::size_t start = out.size();
  // The buffer grows once for all slots and is filled in place: three endpoints appended to an
  // empty buffer make 18 bytes.
  out.resize(start + kEndpointSize * endpoints.size());
  auto slot = out.begin() + static_cast<std::ptrdiff_t>(start);
  for (const auto& endpoint : endpoints) {
    const auto encoded = EncodeEndpoint6Byte(endpoint);
    if (!encoded) {
      // Shrinking back to start removes the partly written slots, so out keeps only the bytes it
      // had before the call.
      out.resize(start);
      return common::Fail(common::Wrap(encoded.error(), "encode endpoint"));
    }
    slot = std::copy(encoded->begin(), encoded->end(), slot);
  }
  return {};
}

common::Result<std::vector<udp_server::UDPEndpoint>> SplitDecodeEndpoints(common::ByteView bytes) {
  // For example, 18 bytes give three endpoints, while 17 bytes fail before anything is decoded.
  if (bytes.size() % kEndpointSize != 0) {
    return common::Fail(
        common::Wrap(ErrInvalid, "data length must be a multiple of 6 to decode endpoints"));
  }
  std::vector<udp_server::UDPEndpoint> endpoints;
  endpoints.reserve(bytes.size() / kEndpointSize);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kEndpointSize) {
    auto endpoint = DecodeEndpoint6Byte(bytes.subspan(offset, kEndpointSize));
    if (!endpoint) return common::Fail(std::move(endpoint.error()));
    endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

std::string GetUDPHandlerKey(const udp_server::UDPEndpoint& server,
                             const udp_server::UDPEndpoint& peer) {
  return server.String() + "|" + peer.String();
}

}  // namespace controller
