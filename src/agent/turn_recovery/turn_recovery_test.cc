/*
 * Exercises the recovery decisions through the static functions, with a hand-made scratchpad and
 * no event loop. Table tests stream the case name or input into the failure message, so a failing
 * row can be found. Where several calls share one scratchpad, their order is part of the test,
 * because each step builds on what the earlier ones stored. Log checks need the capture sink to
 * exist before the call that writes the record.
 */
#include "agent/turn_recovery/turn_recovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "telemetry/capture_sink.h"

namespace agent::turn_recovery {
namespace {

using Reason = llm::InvalidToolCall::Reason;
using InvalidKind = llm::InvalidToolCallAnswer::Kind;
using TurnKind = llm::ModelTurnAnswer::Kind;

// The name is a parameter so that a test can also send a call under a miscased name.
llm::ToolCallDispatch todo_call(std::string name, std::string arguments) {
  return {"call-1", std::move(name), std::move(arguments)};
}

// Four items, of which the first and third are pending. The first has spaces around its content to
// show the trimming, and the other two carry statuses that must be skipped.
constexpr const char* kTwoPending =
    R"({"todos":[{"content":"  Draft the summary ","status":"pending"},{"content":"Check totals","status":"in_progress"},)"
    R"({"content":"Send it","status":"pending"},{"content":"Old","status":"completed"}]})";

TEST(PendingItems, ReadsOnlyExactlyPendingItemsTrimmedInOrder) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"mixed statuses", kTwoPending, {"Draft the summary", "Send it"}},
      {"status compared exactly", R"({"todos":[{"content":"a","status":"Pending"}]})", {}},
      {"blank content kept as empty text", R"({"todos":[{"content":"  ","status":"pending"}]})", {""}},
      {"unknown keys ignored", R"({"x":1,"todos":[{"content":"a","status":"pending","id":3}]})", {"a"}},
      {"not an object", R"([1,2])", {}},
      {"todos missing", R"({"items":[]})", {}},
      {"item without status", R"({"todos":[{"content":"a","status":"pending"},{"content":"b"}]})", {}},
      {"status of the wrong kind", R"({"todos":[{"content":"a","status":1}]})", {}},
  };
  for (const Case& c : cases) {
    auto parsed = base::parse_strict(c.json);
    // An assertion rather than an expectation, because the next line dereferences the result; a
    // failure here ends the whole test.
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(pending_items(*parsed), c.expected) << c.name;
  }
}

TEST(TurnRecoveryHook, RecordsTheChecklistOfExactlyTheTodoTool) {
  llm::Scratchpad pad;
  TurnRecoveryHook::record_checklist(pad, todo_call("todo", kTwoPending));
  ASSERT_NE(pad.get<PendingTodos>(), nullptr);
  EXPECT_EQ(pad.get<PendingTodos>()->items, (std::vector<std::string>{"Draft the summary", "Send it"}));

  // A capitalised name is another tool; text that is not JSON keeps the list.
  TurnRecoveryHook::record_checklist(pad, todo_call("TODO", R"({"todos":[]})"));
  TurnRecoveryHook::record_checklist(pad, todo_call("todo", "{not json"));
  EXPECT_EQ(pad.get<PendingTodos>()->items.size(), 2u);

  // JSON that is no checklist replaces it with an empty one.
  TurnRecoveryHook::record_checklist(pad, todo_call("todo", R"({"todos":"none"})"));
  // The value is still present and merely holds no steps, which is why it can be dereferenced
  // here.
  EXPECT_TRUE(pad.get<PendingTodos>()->items.empty());
}

// The expected text depends on the kind: the real tool's name for RunAs, the full message for
// Answer, and nothing for NotHandled.
TEST(TurnRecoveryHook, AnswersCallsOfToolsTheRunDoesNotHave) {
  struct Case {
    const char* name;
    std::string called;
    Reason reason;
    std::vector<std::string> tools;
    InvalidKind kind;
    std::string text;
  };
  // Not in byte order on purpose: the expected messages list "bash, grep, read", which holds only
  // if the answer sorts the names.
  const std::vector<std::string> run_tools = {"read", "bash", "grep"};
  const Case cases[] = {
      {"miscased name runs the real tool", "Bash", Reason::UnknownTool, run_tools, InvalidKind::RunAs, "bash"},
      {"all capitals", "READ", Reason::UnknownTool, run_tools, InvalidKind::RunAs, "read"},
      {"tool choice excluded it", "Grep", Reason::NotAllowedByToolChoice, run_tools, InvalidKind::RunAs, "grep"},
      {"no trimming", " bash", Reason::UnknownTool, run_tools, InvalidKind::Answer,
       "There is no tool named ` bash` in this run. Available tools: bash, grep, read."},
      {"unknown name lists the tools in byte order", "browse", Reason::UnknownTool, run_tools, InvalidKind::Answer,
       "There is no tool named `browse` in this run. Available tools: bash, grep, read."},
      {"no tools at all",
       "read",
       Reason::UnknownTool,
       {},
       InvalidKind::Answer,
       "There is no tool named `read` in this run. Available tools: ."},
      {"malformed arguments are the loop's", "bash", Reason::UnparsableArguments, run_tools, InvalidKind::NotHandled,
       ""},
  };
  for (const Case& c : cases) {
    // A new sink for each row, so the count of one warning below covers this row alone.
    telemetry::CaptureSink sink;
    llm::InvalidToolCall call{"c1", c.called, "{}", c.reason, c.tools};
    const llm::InvalidToolCallAnswer answer = TurnRecoveryHook::answer_invalid_call(call);
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    EXPECT_EQ(answer.text, c.text) << c.name;
    const auto warnings = sink.with_message("model called a tool this run does not have");
    // Unreadable arguments are handed back before the warning is logged, so this row must leave no
    // record.
    if (c.kind == InvalidKind::NotHandled) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(warnings[0].level, telemetry::Level::warn);
      const telemetry::FieldValue* tool = telemetry::find_field(warnings[0], "tool");
      ASSERT_NE(tool, nullptr);
      // The log keeps the name as the model wrote it, "Bash" and not "bash", even when the call is
      // mapped to the real tool.
      EXPECT_EQ(*tool, telemetry::FieldValue(c.called)) << c.name;
    }
  }
}

// Without with_call this is a final answer; with it the turn carries one "read" call, which
// decide_turn accepts before looking at the text.
llm::ModelTurnFinished turn(uint64_t n, std::string text, bool with_call = false) {
  llm::ModelTurnFinished t;
  t.turn = n;
  t.text = std::move(text);
  if (with_call) t.tool_calls.push_back(llm::make_tool_call("c", "read", "{}"));
  return t;
}

TEST(TurnRecoveryHook, RetriesThreeEmptyTurnsPerRunThenAccepts) {
  telemetry::CaptureSink sink;
  llm::Scratchpad pad;
  // Reasoning alone arrives as an empty text; white space is no substance
  // either, including Unicode spaces.
  const std::string empties[] = {"", "   \n\t", "\u00a0\u2003"};
  // These three texts use up the three retries. The turn number stays 0 throughout, which shows
  // that the limit follows the stored count and not the turn.
  for (const std::string& text : empties) {
    EXPECT_EQ(TurnRecoveryHook::decide_turn(pad, turn(0, text)).kind, TurnKind::Retry);
  }
  // The fourth blank turn makes the count 4, above the limit of 3.
  EXPECT_EQ(TurnRecoveryHook::decide_turn(pad, turn(0, "")).kind, TurnKind::Accept);
  // The count is never reset: a later empty turn is accepted at once.
  EXPECT_EQ(TurnRecoveryHook::decide_turn(pad, turn(5, "fine")).kind, TurnKind::Accept);
  // The turn with text in between left the count at 4, so this blank turn makes it 5 and is
  // accepted without a retry.
  EXPECT_EQ(TurnRecoveryHook::decide_turn(pad, turn(6, " ")).kind, TurnKind::Accept);

  const auto warnings = sink.with_message("final response was empty, retrying the turn");
  // Five blank turns were decided but only three were logged, because an accepted one returns
  // before the warning.
  ASSERT_EQ(warnings.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*telemetry::find_field(warnings[i], "attempt"), telemetry::FieldValue(i + 1));
  }
}

TEST(TurnRecoveryHook, SendsAFinalAnswerBackOnceWhileStepsArePending) {
  telemetry::CaptureSink sink;
  llm::Scratchpad pad;
  TurnRecoveryHook::record_checklist(pad, todo_call("todo", kTwoPending));

  // A tool call in the reply is accepted whatever the checklist says.
  EXPECT_EQ(TurnRecoveryHook::decide_turn(pad, turn(1, "working", true)).kind, TurnKind::Accept);

  // The turn with a tool call above did not spend the send-back, so this first final answer still
  // gets it.
  const llm::ModelTurnAnswer first = TurnRecoveryHook::decide_turn(pad, turn(3, "All done."));
  EXPECT_EQ(first.kind, TurnKind::RetryWithMessage);
  EXPECT_EQ(first.message,
            "That reply was held back and the user has not seen it, because your checklist still has steps you have "
            "not started: Draft the summary; Send it. If the task is not finished, carry on with them now. If it is "
            "finished, or you stopped because you need something from the user, or the steps no longer apply, "
            "update the checklist and then give your reply again in full: the user sees only your next message, so "
            "do not refer to the one held back.");
  const auto infos = sink.with_message("final answer left checklist steps unstarted, sending the model back once");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(infos[0], "turn"), telemetry::FieldValue(uint64_t{3}));
  // Counts the two pending steps, not the four items of the checklist.
  EXPECT_EQ(*telemetry::find_field(infos[0], "pending"), telemetry::FieldValue(size_t{2}));

  // Once per run, even with the same steps still pending.
  EXPECT_EQ(TurnRecoveryHook::decide_turn(pad, turn(3, "All done.")).kind, TurnKind::Accept);
}

TEST(TurnRecoveryHook, AcceptsAFinalAnswerWhenNothingIsPending) {
  const char* checklists[] = {
      R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"}]})",
      R"({"todos":"not a list"})",
  };
  for (const char* checklist : checklists) {
    llm::Scratchpad pad;
    TurnRecoveryHook::record_checklist(pad, todo_call("todo", checklist));
    EXPECT_EQ(TurnRecoveryHook::decide_turn(pad, turn(1, "Done.")).kind, TurnKind::Accept) << checklist;
  }
  llm::Scratchpad untouched;
  EXPECT_EQ(TurnRecoveryHook::decide_turn(untouched, turn(1, "Done.")).kind, TurnKind::Accept);
}

TEST(TurnRecoveryHook, ObservesInvalidCallsFinishedTurnsAndToolCalls) {
  TurnRecoveryHook hook;
  using K = llm::HookEventKind;
  // These kinds match the three callbacks the hook overrides; a new callback needs its kind added
  // to observes and to this list.
  for (K kind : {K::InvalidToolCall, K::ModelTurnFinished, K::ToolCall}) EXPECT_TRUE(hook.observes(kind));
  for (K kind : {K::TextDelta, K::ReasoningDelta, K::ToolCallDelta, K::ModelRequest}) EXPECT_FALSE(hook.observes(kind));
}

}  // namespace
}  // namespace agent::turn_recovery
