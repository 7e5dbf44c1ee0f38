#pragma once

// A KNXnet/IP SEARCH_RESPONSE read and edited at its fixed byte offsets. Stateless; inputs are
// never changed.

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "udp_server/endpoint.h"

namespace knx_discovery::discovery {

struct KNXResponseHeader {
  std::uint8_t ProtocolVersion = 0;
  std::uint8_t HeaderLength = 0;
  std::uint16_t ServiceType = 0;
  std::uint16_t TotalLength = 0;
};

struct HPAIInfo {
  std::uint8_t HostProtocol = 0;
  std::uint8_t Length = 0;
  udp_server::IPAddress IPAddress;
  std::uint16_t Port = 0;
};

struct DIBDeviceInfo {
  std::uint8_t Length = 0;
  std::uint8_t Description = 0;
  std::uint8_t MediumCode = 0;
  std::uint8_t Status = 0;
  std::uint16_t IndividualAddress = 0;
  std::uint16_t InstallationID = 0;
  std::array<std::uint8_t, 6> SerialNumber{};
  udp_server::IPAddress MulticastAddress;
  std::array<std::uint8_t, 6> MACAddress{};
  std::string FriendlyName;
};

struct KNXDiscoveryResponse {
  KNXResponseHeader Header;
  HPAIInfo HPAI;
  DIBDeviceInfo DeviceInfo;
  // The supported service families DIB that follows the device DIB, whole (empty when the
  // frame ends with the device DIB).
  common::Bytes SupportedFamilies;
  // The parsed frame. A copy, so that the record stays valid after the input is gone.
  common::Bytes Raw;
};

inline constexpr std::uint16_t kSearchResponseType = 0x0202;
inline constexpr std::size_t kFriendlyNameOffset = 38;
inline constexpr std::size_t kFriendlyNameLength = 30;

common::Result<KNXDiscoveryResponse> ParseDiscoveryResponse(common::ByteView data);

// A copy of data with the control endpoint's IPv4 address (kept when address has no IPv4 form)
// and port replaced.
common::Result<common::Bytes> ModifyIPAndPort(common::ByteView data,
                                              const udp_server::IPAddress& address,
                                              std::uint16_t port);

// A copy of data whose friendly name field holds the first 30 bytes of name, NUL-padded.
common::Result<common::Bytes> ModifyFriendlyName(common::ByteView data, std::string_view name);

}  // namespace knx_discovery::discovery
