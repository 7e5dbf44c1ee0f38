/*
 * Fuzz bodies that feed raw bytes to the codec and HPAI helpers and abort when a property breaks.
 * FuzzKnxCodec needs every decodable frame to encode back to the same bytes. FuzzHpaiRewrite runs
 * the three frame helpers, checks that the input bytes are unchanged, and checks that a rewrite
 * keeps the size, decodes again and carries only the local HPAI.
 */
#include "knx_discovery/utils/fuzz_entry.h"

#include <algorithm>
#include <cstdlib>

#include "knx_discovery/utils/hpai.h"
#include "knx_discovery/utils/knx_codec.h"

namespace knx_discovery::utils {
namespace {

// std::abort still fires in builds where assert is compiled out, so a broken property always stops
// the run.
void Require(bool property) {
  if (!property) std::abort();
}

}  // namespace

int FuzzKnxCodec(const std::uint8_t* data, std::size_t size) {
  const common::ByteView frame(data, size);
  const auto body = Decode(frame);
  if (!body) return 0;
  const auto encoded = Encode(*body);
  Require(encoded.has_value());
  Require(std::ranges::equal(*encoded, frame));
  return 0;
}

int FuzzHpaiRewrite(const std::uint8_t* data, std::size_t size) {
  const common::ByteView frame(data, size);
  // This copy is taken before any helper runs, so the later comparison can show that none of them
  // wrote through the view.
  const common::Bytes before(frame.begin(), frame.end());
  (void)GetHPAIsFromMessage(frame);
  (void)GetMessageTypeString(frame);
  const HPAI local{kIPv4UDP, {127, 0, 0, 1}, 23456};
  const auto rewritten = ParseAndRewriteHpai(frame, local);
  Require(std::ranges::equal(before, frame));
  if (!rewritten) return 0;
  // Only fixed-length HPAI fields are swapped, so the frame length must stay the same.
  Require(rewritten->size() == frame.size());
  const auto body = Decode(*rewritten);
  Require(body.has_value());
  Require(std::ranges::all_of(HPAIsOf(*body), [&](const HPAI& h) { return h == local; }));
  // A frame without HPAIs passes through as it came.
  if (HPAIsOf(*Decode(frame)).empty()) Require(std::ranges::equal(*rewritten, frame));
  return 0;
}

}  // namespace knx_discovery::utils
