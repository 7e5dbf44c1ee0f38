/*
 * Validates the length-prefixed structures inside KNXnet/IP bodies. Each check returns an empty
 * Status on success, or an ErrInvalid-wrapped error that names the offending sizes.
 */
#include "knx_discovery/utils/structures.h"

#include "knx_discovery/utils/errors.h"

namespace knx_discovery::utils {

// The size test comes first, so bytes[0] is never read on an empty view. Example: CRI {04 04 02
// 00} passes because its length byte 4 equals the size.
common::Status CheckStructure(common::ByteView bytes, std::string_view what) {
  if (bytes.size() < 2) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "{} of {} bytes is too short", what, bytes.size()));
  }
  if (bytes[0] != bytes.size()) {
    return common::Fail(common::Wrapf(ErrInvalid, "{} length byte {} does not match its {} bytes",
                                      what, bytes[0], bytes.size()));
  }
  return {};
}

// Steps through the run by each DIB's own length byte. Requiring at least 2 also keeps a zero
// length byte from looping forever. Example: in 5 bytes starting {02 .. 03}, offset 0 advances to
// 2, and 3 left with length 3 reaches 5. An empty run passes.
common::Status CheckDIBs(common::ByteView bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < 2 || bytes[offset] < 2 || bytes[offset] > left) {
      return common::Fail(common::Wrapf(ErrInvalid, "DIB at body offset {} claims {} of {} bytes",
                                        offset, bytes[offset], left));
    }
    offset += bytes[offset];
  }
  return {};
}

// Only the additional-information length is compared with the size: 2 + bytes[1] must fit. So {29
// 00}, with no service information, passes here.
common::Status CheckCEMI(common::ByteView bytes) {
  if (bytes.size() < 2) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "cEMI frame of {} bytes is too short", bytes.size()));
  }
  if (2 + std::size_t{bytes[1]} > bytes.size()) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "cEMI additional information of {} bytes exceeds the {} bytes",
                      bytes[1], bytes.size()));
  }
  return {};
}

}  // namespace knx_discovery::utils
