#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace shell {

// 128 random bits as 32 lower-case hexadecimal digits.
std::string NewBridgeKey();

// Compares in time that does not depend on where the texts differ.
bool SameKey(std::string_view a, std::string_view b);

// Writes text to path readable by the owner only. The file appears whole (written beside it,
// then renamed), so a process polling for it never reads half a line.
common::Status WriteOwnerOnlyFile(const std::string& path, std::string_view text);

}  // namespace shell
