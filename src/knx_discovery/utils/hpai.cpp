/*
 * Lists and rewrites the HPAIs of KNXnet/IP frames by decoding them into a Body and re-encoding
 * them with the codec. One visitor, HPAIFieldsOf, finds the HPAI fields; HPAIsOf reads them
 * through it and SetHPAIs writes them. GetHPAIsFromMessage first checks for a device-management
 * connect request and reads it at fixed offsets without decoding. ParseAndRewriteHpai hands back
 * frames of other services as a plain byte copy. No state is kept between calls.
 */
#include "knx_discovery/utils/hpai.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "knx_discovery/utils/errors.h"
#include "knx_discovery/utils/knx_codec.h"

namespace knx_discovery::utils {
namespace {

// The minimum size of a device-management connect request: header and both HPAIs.
constexpr std::size_t kConfigConnReqLength = 22;

// Matches service bytes 0x02 0x05 (CONNECT_REQUEST) with a last byte equal to the
// device-management connection type, which ends the CRI. The size test guards the read of index 3.
bool IsDeviceMgmtConnectRequest(common::ByteView frame) {
  return frame.size() > 3 && frame[2] == 0x02 && frame[3] == 0x05 &&
         frame.back() == kDeviceMgmtConnection;
}

// Reads four address bytes at address_offset and a big-endian port after them; the frame's own
// host protocol byte is ignored. The caller must make sure that address_offset + 6 fits: with
// offset 16 that is 22 bytes. Port bytes 0x5B 0xA0 give 23456.
HPAI FixedHPAI(common::ByteView frame, std::size_t address_offset) {
  HPAI hpai;
  hpai.HostProtocol = kIPv4UDP;
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(address_offset), 4, hpai.Address.begin());
  hpai.Port =
      static_cast<std::uint16_t>(frame[address_offset + 4] << 8 | frame[address_offset + 5]);
  return hpai;
}

// Gates re-encoding in ParseAndRewriteHpai. A CONNECT_RESPONSE passes here even when HPAIFieldsOf
// finds no data endpoint in it.
bool IsHPAIBearing(std::uint16_t service_type) {
  switch (service_type) {
    case service::kSearchRequest:
    case service::kSearchResponse:
    case service::kDescriptionRequest:
    case service::kConnectRequest:
    case service::kConnectResponse:
    case service::kConnectionStateRequest:
    case service::kDisconnectRequest:
      return true;
    default:
      return false;
  }
}

// Pointers to the HPAI fields of a body, in frame order; const for a const body.
template <typename B>
auto HPAIFieldsOf(B& body) {
  using Ptr = std::conditional_t<std::is_const_v<B>, const HPAI*, HPAI*>;
  // The returned pointers point into body, so they are valid only while it lives. Every type not
  // listed, OtherService included, yields an empty list.
  return std::visit(
      [](auto& b) -> std::vector<Ptr> {
        using T = std::remove_cvref_t<decltype(b)>;
        if constexpr (std::is_same_v<T, SearchRequest>) {
          return {&b.DiscoveryEndpoint};
        } else if constexpr (std::is_same_v<T, SearchResponse> ||
                             std::is_same_v<T, DescriptionRequest> ||
                             std::is_same_v<T, ConnectionStateRequest> ||
                             std::is_same_v<T, DisconnectRequest>) {
          return {&b.ControlEndpoint};
        } else if constexpr (std::is_same_v<T, ConnectRequest>) {
          return {&b.ControlEndpoint, &b.DataEndpoint};
        } else if constexpr (std::is_same_v<T, ConnectResponse>) {
          if (!b.DataEndpoint) return {};
          return {&*b.DataEndpoint};
        } else {
          return {};
        }
      },
      body);
}

}  // namespace

std::vector<HPAI> HPAIsOf(const Body& body) {
  std::vector<HPAI> out;
  for (const HPAI* hpai : HPAIFieldsOf(body)) out.push_back(*hpai);
  return out;
}

bool SetHPAIs(Body& body, const HPAI& hpai) {
  const std::vector<HPAI*> fields = HPAIFieldsOf(body);
  for (HPAI* field : fields) *field = hpai;
  return !fields.empty();
}

common::Result<std::vector<HPAI>> GetHPAIsFromMessage(common::ByteView frame) {
  if (IsDeviceMgmtConnectRequest(frame)) {
    // 22 is the 6-byte header plus two 8-byte HPAIs. Each address starts 2 bytes into its HPAI,
    // giving offsets 8 and 16.
    if (frame.size() < kConfigConnReqLength) {
      return common::Fail(common::Wrap(ErrInvalid, "message too short for Config ConnReq"));
    }
    return std::vector<HPAI>{FixedHPAI(frame, 8), FixedHPAI(frame, 16)};
  }
  // Every other frame goes through Decode, and codec errors are passed on as they are.
  auto body = Decode(frame);
  if (!body) return common::Fail(std::move(body.error()));
  return HPAIsOf(*body);
}

common::Result<common::Bytes> ParseAndRewriteHpai(common::ByteView frame, const HPAI& hpai) {
  auto body = Decode(frame);
  if (!body) return common::Fail(std::move(body.error()));
  // Services without HPAIs are copied rather than re-encoded.
  if (!IsHPAIBearing(ServiceTypeOf(*body))) return common::Bytes(frame.begin(), frame.end());
  // The result is ignored: a CONNECT_RESPONSE without a data endpoint has no fields to set and is
  // encoded unchanged.
  SetHPAIs(*body, hpai);
  auto encoded = Encode(*body);
  if (!encoded) {
    return common::Fail(common::Wrap(encoded.error(), "cannot encode the rewritten frame"));
  }
  return encoded;
}

common::Result<std::string> GetMessageTypeString(common::ByteView frame) {
  auto body = Decode(frame);
  if (!body) return common::Fail(std::move(body.error()));
  return ServiceName(ServiceTypeOf(*body));
}

}  // namespace knx_discovery::utils
