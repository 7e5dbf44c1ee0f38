/*
 * Encodes and decodes relay frames. A frame is six header bytes (the four safety bytes, then a
 * 16-bit type, high byte first) followed by content. DecodeFrame checks the length and safety
 * bytes and returns a view into its input; NewTypedMessage copies that view. BuildFrame writes the
 * same layout back. ParseMetadata turns a metadata frame's content into a key-value map.
 */
#include "wss_client/typed_message.h"

#include <algorithm>

#include "common/json_depth.h"
#include "wss_client/errors.h"
#include "wss_client/log.h"

namespace wss_client {

std::optional<FrameView> DecodeFrame(common::ByteView raw) {
  if (raw.size() < kFrameHeaderSize) {
    Log().Debug().Msgf("Message too short: {} bytes (required: {} bytes)", raw.size(),
                       kFrameHeaderSize);
    return std::nullopt;
  }
  // The length check above guarantees at least four bytes, both to compare and to print.
  if (!std::equal(std::begin(kSafetyBytes), std::end(kSafetyBytes), raw.begin())) {
    Log().Debug().Msgf("Invalid safety bytes: {:02x} {:02x} {:02x} {:02x} (expected: 68 6F 6D 65)",
                       raw[0], raw[1], raw[2], raw[3]);
    return std::nullopt;
  }
  // High byte first: bytes 0x01 and 0x02 at positions 4 and 5 give type 0x0102, which is 258.
  const auto type = static_cast<std::uint16_t>(raw[4] << 8 | raw[5]);
  // A frame of exactly six bytes yields empty content.
  return FrameView{type, raw.subspan(kFrameHeaderSize)};
}

common::Result<TypedMessage> NewTypedMessage(common::ByteView raw) {
  const auto frame = DecodeFrame(raw);
  if (!frame) return common::Fail(common::Wrap(ErrInvalid, "message format"));
  return TypedMessage{frame->Type, common::Bytes(frame->Content.begin(), frame->Content.end())};
}

common::Bytes BuildFrame(std::uint16_t type, common::ByteView content) {
  // Sized once and filled in place: one allocation per frame, and no growth path for GCC's
  // overflow warning to misread at -O2.
  common::Bytes raw(kFrameHeaderSize + content.size());
  std::copy(std::begin(kSafetyBytes), std::end(kSafetyBytes), raw.begin());
  raw[4] = static_cast<std::uint8_t>(type >> 8);
  raw[5] = static_cast<std::uint8_t>(type & 0xFF);
  std::copy(content.begin(), content.end(), raw.begin() + kFrameHeaderSize);
  return raw;
}

common::Bytes TypedMessage::FormatToRaw() const {
  return BuildFrame(Type, Content);
}

common::Result<Metadata> TypedMessage::ParseMetadata() const {
  if (!IsMetadata()) return common::Fail(common::Wrap(ErrInvalid, "not a metadata message"));
  // Nesting depth is checked on the raw text before parsing, so overly deep content fails without
  // reaching the parser.
  if (common::NestsDeeperThan(common::AsText(Content))) {
    return common::Fail(common::Wrap(common::Error("JSON nests too deeply"), "parse metadata"));
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(Content.begin(), Content.end());
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(common::Wrap(common::Error(e.what()), "parse metadata"));
  }
  // A JSON null leaves the map empty, as decoding into a map does.
  if (value.is_null()) return Metadata{};
  // Any other non-object, e.g. [1,2] or 5, fails with its JSON type name, such as "array" or
  // "number".
  if (!value.is_object()) {
    return common::Fail(common::Wrap(
        common::Errorf("cannot decode JSON {} into a key-value map", value.type_name()),
        "parse metadata"));
  }
  return value.get<Metadata>();
}

}  // namespace wss_client
