// The order of events around a source's look-up, step by step: no socket, no thread.

#include "udp_server/source_admission.h"

#include <gtest/gtest.h>

namespace udp_server {
namespace {

namespace ip = boost::asio::ip;
using Step = SourceAdmission::Step;
using platform::Ownership;
using namespace std::chrono_literals;

const SourceAdmission::Source kTool{ip::make_address("127.0.0.1"), 5000};
const SourceAdmission::Source kOther{ip::make_address("127.0.0.1"), 5001};
// Owners as a look-up would report them. Who is the text that Check hands back for a refused
// source.
const platform::SocketOwner kMine{Ownership::kCurrentUser, "uid 1000"};
const platform::SocketOwner kNobody{Ownership::kOtherUser, "uid 65534"};
const platform::SocketOwner kUnknown{Ownership::kUnknown, "no socket sends from there"};

const common::Bytes kA{0xa};
const common::Bytes kB{0xb};

class SourceAdmissionTest : public testing::Test {
 protected:
  // fresh asks for a new look-up even when a verdict on the source is still standing. The expiry
  // test uses it for a connect request.
  Step Next(const SourceAdmission::Source& source, const common::Bytes& data = kA,
            bool fresh = false) {
    return admission_.Check(source, data, fresh, now_).Next;
  }

  // Going by the tests below, at most 2 sources wait for a look-up at once, each holds at most 3
  // datagrams, and a verdict lasts 1s.
  SourceAdmission admission_{AdmissionLimits{2, 3, 1s, 4096}};
  // The clock is never read. Tests move now_ by hand, so expiry is exact and repeatable.
  SourceAdmission::Clock::time_point now_{};
};

TEST_F(SourceAdmissionTest, DatagramsWaitInOrderForTheLookUpThenPass) {
  EXPECT_EQ(Next(kTool, kA), Step::kLookUp);
  EXPECT_EQ(Next(kTool, kB), Step::kHold) << "one look-up per source";
  const auto resolution = admission_.Resolve(kTool, kMine, now_);
  EXPECT_TRUE(resolution.Allowed);
  // Resolve hands back the held datagrams in arrival order, starting with the one that started the
  // look-up.
  EXPECT_EQ(resolution.Held, (std::vector<common::Bytes>{kA, kB}));
  EXPECT_EQ(Next(kTool), Step::kAdmit) << "a known source costs no look-up";
}

TEST_F(SourceAdmissionTest, AVerdictExpiresAndAConnectRequestIsCheckedAgain) {
  Next(kTool);
  admission_.Resolve(kTool, kMine, now_);
  EXPECT_EQ(Next(kTool, kA, true), Step::kLookUp) << "a session opens only after a fresh look";
  EXPECT_EQ(Next(kTool), Step::kHold) << "later datagrams stay behind it";
  EXPECT_FALSE(admission_.Resolve(kTool, kNobody, now_).Allowed) << "the port went to another user";
  EXPECT_EQ(admission_.Check(kTool, kA, false, now_).Next, Step::kRefuse);

  // Advancing by exactly the 1s lifetime already expires the verdict.
  now_ += 1s;
  EXPECT_EQ(Next(kTool), Step::kLookUp) << "no verdict outlives its lifetime";
}

TEST_F(SourceAdmissionTest, AnUnknownOwnerIsRefusedButNotRemembered) {
  Next(kTool);
  const auto resolution = admission_.Resolve(kTool, kUnknown, now_);
  EXPECT_FALSE(resolution.Allowed);
  // The held datagram is returned even on refusal.
  EXPECT_EQ(resolution.Held.size(), 1u);
  // The look-up may have failed, or come before the tool's socket showed: ask again.
  EXPECT_EQ(Next(kTool), Step::kLookUp);
  EXPECT_TRUE(admission_.Resolve(kTool, kMine, now_).Allowed);
}

TEST_F(SourceAdmissionTest, AnotherUsersSourceIsReportedOnce) {
  Next(kTool);
  admission_.Resolve(kTool, kNobody, now_);
  const auto again = admission_.Check(kTool, kA, false, now_);
  EXPECT_EQ(again.Next, Step::kRefuse);
  EXPECT_EQ(again.Owner.Who, "uid 65534");
  // Later checks keep refusing but report NewlyRefused as false, so a refusal is reported only
  // once per source.
  EXPECT_FALSE(again.NewlyRefused) << "the resolution's refusal was the first";
}

// A spray of fresh sources costs at most PendingSources look-ups at once, and one source at
// most HeldPerSource datagrams of memory; the rest is dropped, and known sources still pass.
TEST_F(SourceAdmissionTest, LookUpsAndWaitingDatagramsAreBounded) {
  const SourceAdmission::Source known{ip::make_address("127.0.0.1"), 4000};
  Next(known);
  admission_.Resolve(known, kMine, now_);

  EXPECT_EQ(Next(kTool), Step::kLookUp);
  EXPECT_EQ(Next(kOther), Step::kLookUp);
  // Both look-up places are taken, so a third new source is dropped rather than queued.
  EXPECT_EQ(Next({ip::make_address("127.0.0.1"), 5002}), Step::kDrop);
  EXPECT_EQ(Next(kTool), Step::kHold);
  EXPECT_EQ(Next(kTool), Step::kHold);
  // The datagram that started the look-up and the two held ones make three, the per-source limit,
  // so a fourth is dropped.
  EXPECT_EQ(Next(kTool), Step::kDrop);
  // A source with a standing verdict passes no matter how full the look-up places are.
  EXPECT_EQ(Next(known), Step::kAdmit);

  EXPECT_EQ(admission_.Resolve(kTool, kMine, now_).Held.size(), 3u);
  // Resolving kTool frees a look-up place, so the source dropped earlier now gets one.
  EXPECT_EQ(Next({ip::make_address("127.0.0.1"), 5002}), Step::kLookUp) << "room again";
}

}  // namespace
}  // namespace udp_server
