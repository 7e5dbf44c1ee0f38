/*
 * Builds the byte content of ping, latency and addressed UDP frames and passes it to BuildFrame
 * with the matching type; PongID does the reverse and reads a big-endian ID back out of a pong's
 * content.
 */
#include "wss_client/frame_content.h"

#include "wss_client/typed_message.h"

namespace wss_client {
namespace {

template <typename T>
void AppendBigEndian(common::Bytes& out, T value) {
  // Converting to unsigned first makes each right shift bring in zeros even for a negative value,
  // so an int64 of -1 gives eight 0xFF bytes.
  const auto bits = static_cast<std::make_unsigned_t<T>>(value);
  // Starts at the top byte and steps down by 8 bits, so 0x01020304 is written as 01 02 03 04.
  for (int shift = 8 * static_cast<int>(sizeof(T)) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

}  // namespace

common::Bytes BuildPingFrame(std::uint32_t ping_id) {
  common::Bytes content;
  AppendBigEndian(content, ping_id);
  return BuildFrame(MessageTypePing, content);
}

common::Bytes BuildLatencyFrame(std::int64_t latency_us) {
  common::Bytes content;
  AppendBigEndian(content, latency_us);
  return BuildFrame(MessageTypeLatency, content);
}

common::Bytes BuildAddressedUDPFrame(std::string_view address, common::ByteView payload) {
  common::Bytes content(address.begin(), address.end());
  content.push_back('|');
  content.insert(content.end(), payload.begin(), payload.end());
  return BuildFrame(MessageTypeUDP, content);
}

std::optional<std::uint32_t> PongID(common::ByteView content) {
  if (content.size() < 4) return std::nullopt;
  // Any bytes past the fourth are ignored.
  return static_cast<std::uint32_t>(content[0]) << 24 |
         static_cast<std::uint32_t>(content[1]) << 16 |
         static_cast<std::uint32_t>(content[2]) << 8 | static_cast<std::uint32_t>(content[3]);
}

}  // namespace wss_client
