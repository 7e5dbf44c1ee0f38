#pragma once

#include "common/text.h"

namespace controller {

// The received CONNECT_RESPONSE byte for byte with only its data endpoint (bytes 10-15) taken
// from the rewritten frame; the received bytes unchanged when either is shorter than 16 bytes.
common::Bytes ApplyConnectResponseFix(common::ByteView received, common::ByteView rewritten);

}  // namespace controller
