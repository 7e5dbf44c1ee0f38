#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/text.h"

namespace wss_client {

inline constexpr std::uint16_t MessageTypeUDP = 1;
inline constexpr std::uint16_t MessageTypePing = 2;
inline constexpr std::uint16_t MessageTypeLatency = 3;
inline constexpr std::uint16_t MessageTypeMetadata = 4;
inline constexpr std::uint16_t MessageTypeKNXDiscovery = 5;
inline constexpr std::uint16_t MessageTypeDisconnect = 6;
inline constexpr std::uint16_t MessageTypeNotify = 7;

// Every frame starts with these four bytes, "home".
inline constexpr std::uint8_t kSafetyBytes[4] = {0x68, 0x6F, 0x6D, 0x65};
// Safety bytes plus the 16-bit type.
inline constexpr std::size_t kFrameHeaderSize = 6;

// Key-value map of a metadata frame; keys iterate in ascending byte order, as they are written.
using Metadata = std::map<std::string, nlohmann::json>;

// One decoded relay frame. Content is a copy, so a message can be handed to another task.
struct TypedMessage {
  std::uint16_t Type = 0;
  common::Bytes Content;

  // Safety bytes, type (high byte first), content.
  common::Bytes FormatToRaw() const;

  bool IsMetadata() const { return Type == MessageTypeMetadata; }
  bool IsPong() const { return Type == MessageTypePing; }
  bool IsLatency() const { return Type == MessageTypeLatency; }
  bool IsNotify() const { return Type == MessageTypeNotify; }

  // The content as a JSON object; only for metadata frames.
  common::Result<Metadata> ParseMetadata() const;
};

// A decoded frame that still points into the raw bytes it came from.
struct FrameView {
  std::uint16_t Type = 0;
  common::ByteView Content;
};

// Decodes without copying; nothing when the frame is too short or lacks the safety bytes (the
// reason is logged at debug level).
std::optional<FrameView> DecodeFrame(common::ByteView raw);

// Decodes one raw frame; fails with "message format: invalid" when it is too short or does not
// start with the safety bytes (the reason is logged at debug level).
common::Result<TypedMessage> NewTypedMessage(common::ByteView raw);

// A whole frame of the given type around content.
common::Bytes BuildFrame(std::uint16_t type, common::ByteView content);

}  // namespace wss_client
