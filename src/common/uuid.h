#pragma once

#include <string>

namespace common {

// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUIDv4();

}  // namespace common
