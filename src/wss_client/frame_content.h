#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text.h"

// Contents of the fixed-layout frames the client builds and reads.
namespace wss_client {

// Type-2 frame with the ping ID, 32-bit big-endian: 10 bytes in all.
common::Bytes BuildPingFrame(std::uint32_t ping_id);

// Type-3 frame with the one-way latency in microseconds, signed 64-bit big-endian: 14 bytes.
common::Bytes BuildLatencyFrame(std::int64_t latency_us);

// Type-1 frame: address, "|", payload.
common::Bytes BuildAddressedUDPFrame(std::string_view address, common::ByteView payload);

// The ID a pong answers (its first 4 content bytes); nothing when the content is shorter.
std::optional<std::uint32_t> PongID(common::ByteView content);

}  // namespace wss_client
