#pragma once

// Checks of the variable-length structures inside KNXnet/IP bodies, shared by the decoder and
// the encoder so that both accept exactly the same frames.

#include <string_view>

#include "common/error.h"
#include "common/text.h"

namespace knx_discovery::utils {

// A structure that starts with its own length byte (CRI, CRD): at least 2 bytes, length byte
// equal to the size.
common::Status CheckStructure(common::ByteView bytes, std::string_view what);

// A run of DIBs, each at least 2 bytes and within the run.
common::Status CheckDIBs(common::ByteView bytes);

// A cEMI frame: message code, additional information length, the additional information and
// the service information.
common::Status CheckCEMI(common::ByteView bytes);

}  // namespace knx_discovery::utils
