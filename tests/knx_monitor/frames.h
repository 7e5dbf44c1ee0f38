#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "common/text.h"

namespace knx_monitor::testing {

// A KNXnet/IP frame: header with service and total length, then body.
inline common::Bytes Frame(std::uint16_t service, std::initializer_list<common::Bytes> parts) {
  common::Bytes body;
  for (const auto& part : parts) body.insert(body.end(), part.begin(), part.end());
  const std::size_t total = 6 + body.size();
  // Sized once and filled: growing a six-byte vector makes GCC 12 at -O2 warn falsely.
  common::Bytes frame(total);
  frame[0] = 0x06;
  frame[1] = 0x10;
  frame[2] = static_cast<std::uint8_t>(service >> 8);
  frame[3] = static_cast<std::uint8_t>(service);
  frame[4] = static_cast<std::uint8_t>(total >> 8);
  frame[5] = static_cast<std::uint8_t>(total);
  std::copy(body.begin(), body.end(), frame.begin() + 6);
  return frame;
}

inline common::Bytes TunnellingRequest(std::uint8_t channel, std::uint8_t counter,
                                       const common::Bytes& cemi) {
  return Frame(0x0420, {{0x04, channel, counter, 0x00}, cemi});
}

inline common::Bytes TunnellingAck(std::uint8_t channel, std::uint8_t counter,
                                   std::uint8_t status) {
  return Frame(0x0421, {{0x04, channel, counter, status}});
}

// GroupValueWrite of 1 to 1/2/3 from 1.1.5.
inline const common::Bytes kGroupWrite{0x11, 0x00, 0xBC, 0xE0, 0x11, 0x05,
                                       0x0A, 0x03, 0x01, 0x00, 0x81};

}  // namespace knx_monitor::testing
