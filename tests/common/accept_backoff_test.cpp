#include "common/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

using std::chrono::milliseconds;

// Doubling from 50 ms, held at 1 s however long the errors last, and from 50 ms again after an
// accept succeeded.
TEST(AcceptBackoffTest, DoublesUpToOneSecondAndStartsOverAfterASuccess) {
  AcceptBackoff backoff;
  std::vector<milliseconds> pauses;
  for (int i = 0; i < 8; ++i) pauses.push_back(backoff.Next());
  EXPECT_EQ(pauses,
            (std::vector<milliseconds>{milliseconds(50), milliseconds(100), milliseconds(200),
                                       milliseconds(400), milliseconds(800), milliseconds(1000),
                                       milliseconds(1000), milliseconds(1000)}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), milliseconds(50));
  EXPECT_EQ(backoff.Next(), milliseconds(100));
}

}  // namespace
}  // namespace common
