#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"

namespace common {

inline const Error ErrBase64 = Error("illegal base64 data");

// Standard alphabet with '=' padding.
std::string Base64Encode(ByteView data);
// Standard alphabet; the padding must be exact. Fails with ErrBase64 on any other byte.
Result<Bytes> Base64Decode(std::string_view text);
// URL alphabet without padding (JSON Web Token segments); '=' is an error.
Result<Bytes> Base64URLDecodeRaw(std::string_view text);
std::string Base64URLEncodeRaw(ByteView data);

}  // namespace common
