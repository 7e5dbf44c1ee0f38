#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

const Error ErrInvalid("invalid");
const Error ErrOther("invalid");  // same text, different identity

TEST(ErrorTest, WrapReadsAsChainAndKeepsIdentity) {
  const Error err = Wrap(Wrapf(ErrInvalid, "decode {}", "frame"), "handle message");
  EXPECT_EQ(err.Message(), "handle message: decode frame: invalid");
  EXPECT_TRUE(Is(err, ErrInvalid));
  EXPECT_FALSE(Is(err, ErrOther));
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Message(), "decode frame: invalid");
}

TEST(ErrorTest, FreshErrorsHaveTheirOwnIdentity) {
  const Error a = Errorf("port {} busy", 8589);
  const Error b = Errorf("port {} busy", 8589);
  EXPECT_EQ(a.Message(), b.Message());
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(a, a));
  EXPECT_EQ(a.Cause(), nullptr);
}

TEST(ErrorTest, WholeMessageWithAttachedCause) {
  const Error err("invalid: missing field", ErrInvalid);
  EXPECT_EQ(err.Message(), "invalid: missing field");
  EXPECT_TRUE(Is(err, ErrInvalid));
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  const Result<int> ok = 5;
  const Result<int> bad = Fail(Wrap(ErrInvalid, "parse"));
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalid));
  EXPECT_EQ(fmt::format("{}", bad.error()), "parse: invalid");
}

}  // namespace
}  // namespace common
