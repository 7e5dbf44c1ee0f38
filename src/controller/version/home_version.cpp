/*
 * Orders home versions by major, then minor, so 1.9 falls below 2.0, and renders one as
 * "major.minor".
 */
#include "controller/version/home_version.h"

#include <fmt/format.h>

namespace controller {

int HomeVersion::Compare(const HomeVersion& other) const {
  if (Major != other.Major) return Major < other.Major ? -1 : 1;
  if (Minor != other.Minor) return Minor < other.Minor ? -1 : 1;
  return 0;
}

std::string HomeVersion::String() const {
  return fmt::format("{}.{}", Major, Minor);
}

}  // namespace controller
