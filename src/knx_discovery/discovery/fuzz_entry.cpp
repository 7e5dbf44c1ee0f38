/*
 * Runs the three search-response functions on arbitrary bytes and aborts at the first broken
 * property. Each edit must succeed exactly when the frame reaches the field it writes. It must
 * also keep the frame's length and leave the input unchanged. When the frame parses, both edited
 * copies must parse again and read back the port, address and name just written.
 */
#include "knx_discovery/discovery/fuzz_entry.h"

#include <algorithm>
#include <cstdlib>

#include "knx_discovery/discovery/discovery_response.h"

namespace knx_discovery::discovery {
namespace {

void Require(bool property) {
  if (!property) std::abort();
}

}  // namespace

int FuzzSearchResponse(const std::uint8_t* data, std::size_t size) {
  const common::ByteView frame(data, size);
  const common::Bytes before(frame.begin(), frame.end());
  const auto parsed = ParseDiscoveryResponse(frame);
  const auto moved = ModifyIPAndPort(frame, udp_server::IPAddress::V4(127, 0, 0, 1), 40001);
  const auto named = ModifyFriendlyName(frame, "QX a name longer than the thirty bytes");
  Require(std::ranges::equal(before, frame));
  Require(moved.has_value() == (size >= 14));
  Require(named.has_value() == (size >= 52));
  if (moved) Require(moved->size() == size);
  if (named) Require(named->size() == size);
  if (!parsed) return 0;
  Require(parsed->DeviceInfo.FriendlyName.size() <= kFriendlyNameLength);
  // A parsed frame has at least 52 bytes, so both edits succeeded and dereferencing their results
  // is valid.
  const auto reparsed = ParseDiscoveryResponse(*moved);
  Require(reparsed.has_value());
  Require(reparsed->HPAI.Port == 40001);
  Require(reparsed->HPAI.IPAddress == udp_server::IPAddress::V4(127, 0, 0, 1));
  const auto renamed = ParseDiscoveryResponse(*named);
  Require(renamed.has_value());
  Require(renamed->DeviceInfo.FriendlyName ==
          std::string("QX a name longer than the thirty bytes")
              .substr(0, std::min(kFriendlyNameLength, size - kFriendlyNameOffset)));
  return 0;
}

}  // namespace knx_discovery::discovery
