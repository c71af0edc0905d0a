#include "main/exit_report.h"

#include <gtest/gtest.h>

namespace stdin_agent {
namespace {

TEST(ExitReport, ShowsTheChainAsOneQuotedEscapedString) {
  EXPECT_EQ(exit_error_line(base::Error("WORKSPACE_TOKEN environment variable is required")),
            "Error: \"WORKSPACE_TOKEN environment variable is required\"");
  base::Error chained("bad port");
  chained.context("invalid workspace manager address: http://x:y");
  EXPECT_EQ(exit_error_line(chained), "Error: \"invalid workspace manager address: http://x:y: bad port\"");
  // A message cannot break the line: quotes, newlines and controls are escaped.
  EXPECT_EQ(exit_error_line(base::Error("a \"b\"\nc\x01")), "Error: \"a \\\"b\\\"\\nc\\u{1}\"");
}

}  // namespace
}  // namespace stdin_agent
