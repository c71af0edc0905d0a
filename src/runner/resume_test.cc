// The resume decision for each status of the paused call's row, and the
// continuation texts.
#include "runner/resume.h"

#include <gtest/gtest.h>

#include <vector>

namespace runner {
namespace {

// Feeds a table of paused call rows to decide_resume and compares the four results that steer a
// resumed run: the action, whether the checkpoint is cleared, the tool result to fill in and the
// text that continues the conversation.
TEST(ResumeDecision, ByStatus) {
  struct Case {
    const char* status;
    const char* summary;
    std::optional<std::string> kind;
    ResumeAction action;
    bool clear;
    std::optional<std::string> tool_result;
    std::optional<std::string> continuation;
  };
  // A completed summary is passed on untrimmed, as " yes, go " shows, yet one of blanks alone
  // counts as no answer: it stops the run but still clears the checkpoint. Status matching is
  // case-sensitive, so "Completed" stops and clears nothing. With no kind the text falls back to
  // `run_tool`.
  const std::vector<Case> cases = {
      {"completed", " yes, go ", "ask", ResumeAction::Continue, true, " yes, go ",
       "The user answered the previous `ask` tool call with: \" yes, go \". Treat these answers as final. Do not ask "
       "again or request confirmation. Proceed with the task immediately."},
      {"completed", "42", "run_action", ResumeAction::Continue, true, "42",
       "The previous `run_action` tool call completed with: \"42\". Continue using this result."},
      {"completed", "a \"q\"\n", std::nullopt, ResumeAction::Continue, true, "a \"q\"\n",
       "The previous `run_tool` tool call completed with: \"a \\\"q\\\"\\n\". Continue using this result."},
      {"completed", " \n ", "ask", ResumeAction::Stop, true, std::nullopt, std::nullopt},
      {"denied", "", "ask", ResumeAction::Continue, true, "The user denied this tool call.",
       "The user denied this tool call. Continue accordingly."},
      {"failed", "x", std::nullopt, ResumeAction::Continue, true, "The user failed this tool call.",
       "The user failed this tool call. Continue accordingly."},
      {"expired", "", std::nullopt, ResumeAction::Continue, true, "The user expired this tool call.",
       "The user expired this tool call. Continue accordingly."},
      {"rejected", "", std::nullopt, ResumeAction::Continue, true, "The user rejected this tool call.",
       "The user rejected this tool call. Continue accordingly."},
      {"paused", "", "ask", ResumeAction::StillPending, false, std::nullopt, std::nullopt},
      {"executing", "", "ask", ResumeAction::StillPending, false, std::nullopt, std::nullopt},
      {"Completed", "yes", "ask", ResumeAction::Stop, false, std::nullopt, std::nullopt},
      {"", "", std::nullopt, ResumeAction::Stop, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ResumeDecision d = decide_resume(c.status, c.summary, c.kind);
    // Several rows share the status "completed", so the label narrows a failure down but does not
    // name its row.
    EXPECT_EQ(d.action, c.action) << c.status;
    EXPECT_EQ(d.clear_checkpoint, c.clear) << c.status;
    EXPECT_EQ(d.tool_result, c.tool_result) << c.status;
    EXPECT_EQ(d.continuation, c.continuation) << c.status;
  }
}

TEST(ResumeDecision, DebugQuotingEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("a\\b\"c\td\x01"), "\"a\\\\b\\\"c\\td\\u{1}\"");
  // The two bytes are the UTF-8 form of one printable letter, which must come through whole and
  // not be escaped byte by byte.
  EXPECT_EQ(debug_quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
}  // namespace runner
