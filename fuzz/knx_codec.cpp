// KNXnet/IP frames from tools and from the home: decode, encode, HPAI listing and rewriting.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "knx_discovery/utils/fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  knx_discovery::utils::FuzzKnxCodec(data, size);
  return knx_discovery::utils::FuzzHpaiRewrite(data, size);
}
