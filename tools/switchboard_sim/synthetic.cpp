/*
 * Builds a load-test copy of a real KNXnet/IP SEARCH_RESPONSE by renaming it and counting up its
 * serial number, and its MAC address when one is set, by the copy number.
 */
#include "switchboard_sim/synthetic.h"

#include <fmt/format.h>

#include <algorithm>

#include "knx_discovery/discovery/discovery_response.h"

namespace switchboard_sim {
namespace {

namespace kd = knx_discovery::discovery;

// Offsets inside a SEARCH_RESPONSE: header (6), control HPAI (8), then the device DIB.
constexpr std::size_t kSerialOffset = 22;
// The MAC sits 10 bytes after the serial: 6 bytes of serial, then 4 of multicast address.
constexpr std::size_t kMACOffset = 32;
constexpr std::size_t kSixBytes = 6;

// Adds n to the low three bytes of a six-byte field, big-endian, wrapping.
void CountUp(common::Bytes& frame, std::size_t offset, int n) {
  // Carries stop at the third byte: 0x0000FF + 1 gives 0x000100, 0xFFFFFF + 1 gives 0x000000, and
  // the top three bytes stay as they were.
  std::uint32_t low = static_cast<std::uint32_t>(frame[offset + 3]) << 16 |
                      static_cast<std::uint32_t>(frame[offset + 4]) << 8 | frame[offset + 5];
  low = (low + static_cast<std::uint32_t>(n)) & 0xffffff;
  frame[offset + 3] = static_cast<std::uint8_t>(low >> 16);
  frame[offset + 4] = static_cast<std::uint8_t>(low >> 8);
  frame[offset + 5] = static_cast<std::uint8_t>(low);
}

}  // namespace

common::Result<SyntheticInterface> SyntheticCopy(common::ByteView search_response, int n) {
  if (n < 1) return common::Fail(common::Errorf("copy number {} is below 1", n));
  auto parsed = kd::ParseDiscoveryResponse(search_response);
  if (!parsed) return common::Fail(common::Wrap(parsed.error(), "synthetic interface"));
  // Copy 1 is named "<name> 2", so the real interface reads as the first. A 30-byte name is cut to
  // 28 bytes plus " 2".
  const std::string suffix = fmt::format(" {}", n + 1);
  // A suffix as long as the field would leave no room for any of the name.
  if (suffix.size() >= kd::kFriendlyNameLength) {
    return common::Fail(common::Errorf("copy number {} does not fit a name", n));
  }
  const std::string& real = parsed->DeviceInfo.FriendlyName;
  std::string name =
      real.substr(0, std::min(real.size(), kd::kFriendlyNameLength - suffix.size())) + suffix;
  auto renamed = kd::ModifyFriendlyName(search_response, name);
  if (!renamed) return common::Fail(common::Wrap(renamed.error(), "synthetic interface"));
  CountUp(*renamed, kSerialOffset, n);
  const auto& mac = parsed->DeviceInfo.MACAddress;
  // An all-zero MAC means the interface reports none, and it stays zero instead of becoming a
  // made-up address.
  if (std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; })) {
    // Guarantees the MAC write ends before the friendly name just set by ModifyFriendlyName.
    static_assert(kMACOffset + kSixBytes <= kd::kFriendlyNameOffset);
    CountUp(*renamed, kMACOffset, n);
  }
  return SyntheticInterface{std::move(*renamed), std::move(name)};
}

}  // namespace switchboard_sim
