#pragma once

// libFuzzer-style entry points: each takes arbitrary bytes, must never crash or read outside
// them, and aborts when a property of the code under test fails. They return 0.

#include <cstddef>
#include <cstdint>

namespace knx_discovery::utils {

// Decode; a decoded frame must encode back to the very same bytes.
int FuzzKnxCodec(const std::uint8_t* data, std::size_t size);

// GetHPAIsFromMessage, GetMessageTypeString and ParseAndRewriteHpai; a rewritten frame must
// decode and carry the new HPAI in every HPAI field.
int FuzzHpaiRewrite(const std::uint8_t* data, std::size_t size);

}  // namespace knx_discovery::utils
