#include "manager/rpc_status.h"

#include <gtest/gtest.h>

namespace manager::client {
namespace {

TEST(RpcStatusError, WrapsTheStatusUnderTheContext) {
  const base::Error err = rpc_status_error({14, "tcp connect error"}, kRpcFailedContext);
  EXPECT_EQ(err.outermost(), "workspace manager rpc failed: tcp connect error (The service is currently unavailable)");
  ASSERT_TRUE(err.status().has_value());
  EXPECT_EQ(err.status()->code, 14);
  EXPECT_EQ(err.status()->message, "tcp connect error");
}

TEST(RpcStatusError, DisplayFormEndsAtTheCodeTextAndTheChainKeepsTheStatus) {
  base::Error err = rpc_status_error({14, "down"}, kRpcFailedContext);
  EXPECT_EQ(err.display(), "workspace manager rpc failed: down (The service is currently unavailable)");
  EXPECT_EQ(err.to_string(), "workspace manager rpc failed: down (The service is currently unavailable): down");
  err.context("loading session");
  EXPECT_EQ(err.display(), "loading session");
  EXPECT_TRUE(base::has_status(err, 14));
}

TEST(RpcStatusError, CodeTextsFollowTheStandardDescriptions) {
  EXPECT_EQ(code_text(0), "The operation completed successfully");
  EXPECT_EQ(code_text(9), "The system is not in a state required for the operation's execution");
  EXPECT_EQ(code_text(16), "The request does not have valid authentication credentials");
  EXPECT_EQ(code_text(17), "Unknown error");
  EXPECT_EQ(code_text(-1), "Unknown error");
}

TEST(RetryableRpcError, CodeFourteenOrATransportWord) {
  struct Case {
    int code;
    const char* message;
    bool retryable;
  };
  const Case cases[] = {
      {14, "", true},
      {14, "anything at all", true},
      {13, "h2 protocol error: TRANSPORT error", true},
      {13, "Internal error", false},
      {2, "Broken Pipe", true},
      {3, "Connection Reset by peer", true},
      {1, "connection refused", true},
      {4, "connection closed before message completed", true},
      {3, "invalid argument", false},
      {16, "unauthenticated", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_retryable_rpc_error({c.code, c.message}), c.retryable);
  }
}

TEST(RpcErrorQuestions, FindTheStatusUnderFurtherContext) {
  base::Error precondition = rpc_status_error({9, "turn stopped"}, kRpcFailedContext);
  precondition.context("re-queue message").context("checkpoint resume");
  EXPECT_TRUE(rpc_is_failed_precondition(precondition));
  EXPECT_FALSE(rpc_is_unauthenticated(precondition));

  const base::Error rejected = rpc_status_error({16, "bad token"}, kRpcFailedContext);
  EXPECT_TRUE(rpc_is_unauthenticated(rejected));
  EXPECT_FALSE(rpc_is_failed_precondition(rejected));

  const base::Error timed_out = timeout_error();
  EXPECT_EQ(timed_out.to_string(), "workspace manager request timed out");
  EXPECT_FALSE(rpc_is_unauthenticated(timed_out));
  EXPECT_FALSE(rpc_is_failed_precondition(timed_out));
  EXPECT_FALSE(rpc_is_unauthenticated(base::Error("unauthenticated (16)")));
}

}  // namespace
}  // namespace manager::client
