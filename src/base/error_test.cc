#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, ChainJoinsOutermostFirstAndKeepsStatus) {
  Error err = Error::from_status(14, "connection refused");
  err.context("calling GetSession").context("loading session");
  EXPECT_EQ(err.to_string(), "loading session: calling GetSession: connection refused");
  EXPECT_EQ(err.outermost(), "loading session");
  EXPECT_EQ(err.display(), "loading session");
  EXPECT_TRUE(has_status(err, 14));
  EXPECT_FALSE(has_status(err, 16));
  EXPECT_FALSE(has_status(Error("plain"), 14));
}

TEST(Error, ContextOnResultTouchesOnlyFailures) {
  Result<int> ok = 7;
  EXPECT_EQ(*context(ok, "outer"), 7);
  Result<int> bad = fail("inner");
  EXPECT_EQ(context(bad, "outer").error().to_string(), "outer: inner");
}

}  // namespace
}  // namespace base
