#include <gtest/gtest.h>

#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/utils/fuzz_entry.h"
#include "knx_discovery/utils/knx_codec.h"

namespace knx_discovery::utils {
namespace {

// Thousands of damaged knxd frames through the fuzz entry points: under the sanitizers any read
// outside a frame, and in any build a broken round trip or rewrite, ends the test.
TEST(RobustnessTest, MutatedKnxdFramesNeverBreakTheCodec) {
  knx_fixtures::Mutator mutator(20261215);
  int decoded = 0;
  int rejected = 0;
  std::vector<common::Bytes> originals;
  for (const std::string& name : knx_fixtures::Names())
    originals.push_back(knx_fixtures::Load(name));
  for (int round = 0; round < 300; ++round) {
    for (const common::Bytes& original : originals) {
      const common::Bytes frame = mutator.Mutate(original);
      ASSERT_EQ(FuzzKnxCodec(frame.data(), frame.size()), 0);
      ASSERT_EQ(FuzzHpaiRewrite(frame.data(), frame.size()), 0);
      (Decode(frame) ? decoded : rejected) += 1;
    }
  }
  // Both outcomes must be common, or the mutations test nothing.
  EXPECT_GT(decoded, 500);
  EXPECT_GT(rejected, 500);
}

}  // namespace
}  // namespace knx_discovery::utils
