// Search responses as the home reports them: parsing and both rewrites.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "knx_discovery/discovery/fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return knx_discovery::discovery::FuzzSearchResponse(data, size);
}
