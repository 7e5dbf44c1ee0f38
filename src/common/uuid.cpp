#include "common/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace common {

std::string NewUUIDv4() {
  // The generator is not thread-safe; one per thread avoids a lock on every call.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace common
