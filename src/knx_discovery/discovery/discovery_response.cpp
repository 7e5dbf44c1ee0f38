/*
 * Reads a KNXnet/IP search response at fixed offsets into a record and produces edited copies of
 * it. Before each section the parser checks the length it needs: 6 header bytes, 14 through the
 * endpoint, 52 through the device info, then the device DIB length taken from byte 14. The two
 * editors only check that the frame reaches the field they overwrite. They return a full copy of
 * the same size.
 */
#include "knx_discovery/discovery/discovery_response.h"

#include <algorithm>

#include "knx_discovery/discovery/errors.h"

namespace knx_discovery::discovery {
namespace {

constexpr std::size_t kHeaderSize = 6;
// The endpoint section runs from byte 6 to byte 14: the length and protocol bytes, the IPv4
// address at 8..11 and the port at 12..13.
constexpr std::size_t kHPAIEnd = 14;
// Frames of at least 52 bytes are accepted, but the 30-byte name field starting at 38 reaches byte
// 68, so the name reader and writer clip the field to the frame.
constexpr std::size_t kDeviceInfoEnd = 52;
constexpr std::size_t kIPAddressOffset = 8;
constexpr std::size_t kPortOffset = 12;

std::uint16_t U16(common::ByteView d, std::size_t offset) {
  return static_cast<std::uint16_t>(d[offset] << 8 | d[offset + 1]);
}

udp_server::IPAddress IPv4At(common::ByteView d, std::size_t offset) {
  return udp_server::IPAddress::V4(d[offset], d[offset + 1], d[offset + 2], d[offset + 3]);
}

template <std::size_t N>
std::array<std::uint8_t, N> BytesAt(common::ByteView d, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

// Up to 30 bytes from the name field, ending before the first NUL.
std::string FriendlyNameAt(common::ByteView d) {
  // For a 60-byte frame the field is clipped to min(30, 60 - 38) = 22 bytes. The caller has
  // already checked for at least 52 bytes, so the subtraction cannot wrap.
  const auto first = d.begin() + static_cast<std::ptrdiff_t>(kFriendlyNameOffset);
  const auto end = first + static_cast<std::ptrdiff_t>(
                               std::min(kFriendlyNameLength, d.size() - kFriendlyNameOffset));
  return std::string(first, std::find(first, end, std::uint8_t{0}));
}

}  // namespace

common::Result<KNXDiscoveryResponse> ParseDiscoveryResponse(common::ByteView data) {
  const std::size_t n = data.size();
  if (n < kHeaderSize) {
    return common::Fail(common::Wrap(ErrInvalid, "data too short for KNX header"));
  }
  KNXDiscoveryResponse r;
  r.Header.HeaderLength = data[0];
  r.Header.ProtocolVersion = data[1];
  r.Header.ServiceType = U16(data, 2);
  r.Header.TotalLength = U16(data, 4);
  // The service type is checked before any length beyond the header, so a short frame of another
  // type reports its type rather than a length error.
  if (r.Header.ServiceType != kSearchResponseType) {
    return common::Fail(common::Wrapf(ErrInvalid, "not a search response, service type: 0x{:04x}",
                                      r.Header.ServiceType));
  }
  if (n < kHPAIEnd) {
    return common::Fail(common::Wrap(ErrInvalid, "data too short for HPAI section"));
  }
  r.HPAI.Length = data[6];
  r.HPAI.HostProtocol = data[7];
  r.HPAI.IPAddress = IPv4At(data, kIPAddressOffset);
  r.HPAI.Port = U16(data, kPortOffset);
  if (n < kDeviceInfoEnd) {
    return common::Fail(common::Wrap(ErrInvalid, "data too short for DIB Device Info section"));
  }
  // The device DIB length at byte 14 sets where the supported-families bytes begin; for example, a
  // length of 54 gives dib_end 68. The fields below are read from their fixed offsets whatever
  // that length says.
  const std::size_t dib_end = kHPAIEnd + data[14];
  if (n < dib_end) {
    return common::Fail(common::Wrap(ErrInvalid, "data too short for DIB section"));
  }
  DIBDeviceInfo& info = r.DeviceInfo;
  info.Length = data[14];
  info.Description = data[15];
  info.MediumCode = data[16];
  info.Status = data[17];
  info.IndividualAddress = U16(data, 18);
  info.InstallationID = U16(data, 20);
  info.SerialNumber = BytesAt<6>(data, 22);
  info.MulticastAddress = IPv4At(data, 28);
  info.MACAddress = BytesAt<6>(data, 32);
  info.FriendlyName = FriendlyNameAt(data);
  r.SupportedFamilies.assign(data.begin() + static_cast<std::ptrdiff_t>(dib_end), data.end());
  r.Raw.assign(data.begin(), data.end());
  return r;
}

common::Result<common::Bytes> ModifyIPAndPort(common::ByteView data,
                                              const udp_server::IPAddress& address,
                                              std::uint16_t port) {
  if (data.size() < kHPAIEnd) {
    return common::Fail(common::Wrap(ErrInvalid, "data too short for HPAI section"));
  }
  common::Bytes out(data.begin(), data.end());
  // When address has no IPv4 form, the four address bytes keep their old values. The port is
  // written either way, high byte first: 40001 becomes 0x9C 0x41.
  if (const auto v4 = address.To4()) {
    std::copy(v4->begin(), v4->end(), out.begin() + kIPAddressOffset);
  }
  out[kPortOffset] = static_cast<std::uint8_t>(port >> 8);
  out[kPortOffset + 1] = static_cast<std::uint8_t>(port & 0xff);
  return out;
}

common::Result<common::Bytes> ModifyFriendlyName(common::ByteView data, std::string_view name) {
  if (data.size() < kDeviceInfoEnd) {
    return common::Fail(common::Wrap(ErrInvalid, "data too short for friendly name field"));
  }
  common::Bytes out(data.begin(), data.end());
  const std::size_t field = std::min(kFriendlyNameLength, out.size() - kFriendlyNameOffset);
  const auto first = out.begin() + static_cast<std::ptrdiff_t>(kFriendlyNameOffset);
  // The whole field, clipped to the frame, is zeroed first so that a shorter name leaves no old
  // bytes behind. A name of 30 bytes or more fills the field with no NUL, and FriendlyNameAt then
  // stops at the field end.
  std::fill_n(first, field, std::uint8_t{0});
  std::copy_n(name.begin(), std::min(field, name.size()), first);
  return out;
}

}  // namespace knx_discovery::discovery
