#pragma once

#include "common/error.h"
#include "common/text.h"
#include "knx_discovery/utils/knx_frame.h"

namespace knx_discovery::utils {

// Decodes one whole frame. Every length in it (header, total length, structure lengths) must
// agree with the bytes present; anything else is an error wrapping ErrInvalid. Services without
// a typed body decode to OtherService.
common::Result<Body> Decode(common::ByteView frame);

// The complete frame for a body: header with its service type and total length, then the body.
// Fails for a body whose structures are inconsistent or too long for one frame.
common::Result<common::Bytes> Encode(const Body& body);

}  // namespace knx_discovery::utils
