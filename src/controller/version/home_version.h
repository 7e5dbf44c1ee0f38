#pragma once

#include <cstdint>
#include <string>

namespace controller {

// The home's software version; a patch part is not kept.
struct HomeVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;

  // -1, 0 or +1 as this version is lower than, equal to or higher than other.
  int Compare(const HomeVersion& other) const;
  // Equal to or higher than required.
  bool IsCompatibleWith(const HomeVersion& required) const { return Compare(required) >= 0; }
  // "major.minor", e.g. "1.0".
  std::string String() const;
};

}  // namespace controller
