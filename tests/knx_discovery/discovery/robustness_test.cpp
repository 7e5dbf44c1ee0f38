#include <gtest/gtest.h>

#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "knx_discovery/discovery/fuzz_entry.h"

namespace knx_discovery::discovery {
namespace {

// Thousands of damaged knxd search responses (and other frames) through the fuzz entry point;
// under the sanitizers any read outside a frame ends the test.
TEST(RobustnessTest, MutatedFramesNeverBreakTheSearchResponseToolbox) {
  knx_fixtures::Mutator mutator(4171);
  std::vector<common::Bytes> originals;
  for (const std::string& name : knx_fixtures::Names())
    originals.push_back(knx_fixtures::Load(name));
  const common::Bytes response = knx_fixtures::Load("search_response");
  int parsed = 0;
  int rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    const common::Bytes& original = round % 2 == 0 ? response : originals[round % originals.size()];
    const common::Bytes frame = mutator.Mutate(original);
    ASSERT_EQ(FuzzSearchResponse(frame.data(), frame.size()), 0);
    (ParseDiscoveryResponse(frame) ? parsed : rejected) += 1;
  }
  EXPECT_GT(parsed, 300);
  EXPECT_GT(rejected, 300);
}

}  // namespace
}  // namespace knx_discovery::discovery
