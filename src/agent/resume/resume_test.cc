/*
 * Runs the lookups and the rewrite against small hand-made histories. The helpers build rows whose
 * content is the stored JSON, and session_of puts them in a session whose token total agrees with
 * its rows, so the tests can follow how the total moves. The name lookup tests use a temporary
 * workspace root, which lets them write, blank or damage a checkpoint and see when the history
 * takes over.
 */
#include "agent/resume/resume.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "telemetry/capture_sink.h"
#include "tests/support/temp_dir.h"

namespace agent::resume {
namespace {

using session::MessageRole;
using session::SessionMessage;

// The id comes from the role alone, so rows of the same role share it; tests tell rows apart by
// position or content. The token estimate is computed as the code under test does it.
SessionMessage row(MessageRole role, std::string content) {
  SessionMessage m;
  m.id = "row-" + std::to_string(static_cast<int>(role));
  m.role = role;
  m.content = std::move(content);
  m.estimated_tokens = session::Session::estimate_tokens(m.content);
  return m;
}
SessionMessage user(std::string text = "please go on") { return row(MessageRole::User, std::move(text)); }
SessionMessage assistant(std::string text = "on it") { return row(MessageRole::Assistant, std::move(text)); }
SessionMessage call(std::string id, std::string name) {
  return row(MessageRole::ToolCall, R"({"tool_call_id":")" + id + R"(","tool_name":")" + name + R"(","arguments":{}})");
}
// The pieces are joined into JSON without escaping, so arguments must not contain quotes or
// backslashes.
SessionMessage result(std::string id, std::string status, std::string output = "awaiting approval") {
  return row(MessageRole::ToolResult,
             R"({"tool_call_id":")" + id + R"(","status":")" + status + R"(","output":")" + output + R"("})");
}

session::Session session_of(std::vector<SessionMessage> rows) {
  session::Session s;
  s.key = "sess-1";
  // Summed before the rows are moved into the session. The parameter is taken by value, so a test
  // that passes a named vector keeps its own copy to compare with later.
  for (const auto& r : rows) s.total_estimated_tokens += r.estimated_tokens;
  s.messages = std::move(rows);
  return s;
}

TEST(PausedToolCallId, FindsTheNewestResultWhenItIsPaused) {
  struct Case {
    const char* name;
    std::vector<SessionMessage> rows;
    std::optional<std::string> expected;
  };
  // Nine rows in all, with the paused result at index 1, which makes it the 8th from the end and
  // the last one the window reaches.
  std::vector<SessionMessage> seven_after;  // the paused result is the 8th row from the end
  seven_after.push_back(call("c8", "ask"));
  seven_after.push_back(result("c8", "paused"));
  for (int i = 0; i < 7; ++i) seven_after.push_back(assistant());
  std::vector<SessionMessage> eight_after = seven_after;  // now the 9th
  // Inserting after the first two rows leaves the result at index 1 of ten, so it is now just
  // outside the window.
  eight_after.insert(eight_after.begin() + 2, assistant());

  const Case cases[] = {
      {"call and paused result newest", {user(), call("c1", "ask"), result("c1", "paused")}, "c1"},
      {"assistant text after it", {user(), call("c1", "ask"), result("c1", "paused"), assistant()}, "c1"},
      {"system and skill rows are passed over",
       {call("c1", "ask"), result("c1", "paused"), row(MessageRole::System, "s"), row(MessageRole::Skill, "k")},
       "c1"},
      {"newest result completed hides an older pause",
       {call("c1", "ask"), result("c1", "paused"), call("c2", "read"), result("c2", "completed")},
       std::nullopt},
      {"status compared exactly", {call("c1", "ask"), result("c1", "Paused")}, std::nullopt},
      {"a user row newer than the pause", {call("c1", "ask"), result("c1", "paused"), user()}, std::nullopt},
      {"an unreadable result row is passed over",
       {call("c1", "ask"), result("c1", "paused"), row(MessageRole::ToolResult, "{not json")},
       "c1"},
      {"a duplicate key makes the row unreadable",
       {result("c1", "paused"), row(MessageRole::ToolResult, R"({"tool_call_id":"c2","tool_call_id":"c3"})")},
       "c1"},
      {"paused row 8th from the end", seven_after, "c8"},
      {"paused row 9th from the end", eight_after, std::nullopt},
      {"empty history", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(paused_tool_call_id(session_of(c.rows)), c.expected) << c.name;
}

TEST(PausedToolName, PrefersTheCheckpointOfTheSameCall) {
  test_support::TempDir root;
  checkpoint::PauseCheckpoint cp;
  // Must equal the key that session_of sets, because the checkpoint is looked up by session key.
  cp.session_id = "sess-1";
  cp.tool_call_id = "c1";
  cp.kind = "run_tool";
  ASSERT_TRUE(checkpoint::write_checkpoint_at(root.path(), cp));

  // The call row names a different tool from the checkpoint, so the answer shows which source was
  // used.
  std::vector<SessionMessage> rows = {call("c1", "connector_action"), result("c1", "paused"), call("c2", "computer"),
                                      result("c2", "paused")};
  const session::Session s = session_of(rows);
  EXPECT_EQ(paused_tool_name_at(root.path(), s, "c1"), "run_tool");
  // Another call: the history's call row names it.
  EXPECT_EQ(paused_tool_name_at(root.path(), s, "c2"), "computer");
  EXPECT_EQ(paused_tool_name_at(root.path(), s, "c9"), std::nullopt);

  // A checkpoint without a kind, or one that does not read, leaves it to the history.
  cp.kind = "";
  ASSERT_TRUE(checkpoint::write_checkpoint_at(root.path(), cp));
  EXPECT_EQ(paused_tool_name_at(root.path(), s, "c1"), "connector_action");
  // Cutting the file to 3 bytes leaves it present but unreadable, and the lookup must then behave
  // as if there were no checkpoint.
  std::filesystem::resize_file(checkpoint::checkpoint_path(root.path(), "sess-1"), 3);
  EXPECT_EQ(paused_tool_name_at(root.path(), s, "c1"), "connector_action");
}

TEST(PausedToolName, LooksPastUserRowsButOnlyWithinTheLastEight) {
  test_support::TempDir root;  // no checkpoint at all
  // The user rows would end the search in paused_tool_call_id, but the name lookup passes over
  // them, as it already has an id to look for.
  std::vector<SessionMessage> rows = {call("c1", "ask"), result("c1", "paused"), user(), user()};
  EXPECT_EQ(paused_tool_name_at(root.path(), session_of(rows), "c1"), "ask");
  // Now there are eleven rows and the window covers indexes 3 to 10, so the call at index 0 is out
  // of reach.
  for (int i = 0; i < 7; ++i) rows.push_back(assistant());
  EXPECT_EQ(paused_tool_name_at(root.path(), session_of(rows), "c1"), std::nullopt);
}

TEST(CompletePausedToolResult, RewritesTheFirstMatchingRowAndItsTokens) {
  // Two results carry the same id, at indexes 2 and 4, to show that the rewrite stops after the
  // first.
  std::vector<SessionMessage> rows = {user(), call("c1", "ask"), result("c1", "paused", "waiting for the user"),
                                      assistant(), result("c1", "paused", "second")};
  session::Session s = session_of(rows);
  // A copy, because the row itself is about to be rewritten.
  const SessionMessage before = s.messages[2];
  const uint64_t total_before = s.total_estimated_tokens;

  complete_paused_tool_result(s, "c1", "yes");

  const SessionMessage& done = s.messages[2];
  // The whole string is compared, so the order of the keys in the serialized row matters as well
  // as their values.
  EXPECT_EQ(done.content, R"({"tool_call_id":"c1","status":"completed","output":"yes"})");
  EXPECT_EQ(done.estimated_tokens, session::Session::estimate_tokens(done.content));
  EXPECT_EQ(done.id, before.id);
  EXPECT_EQ(done.role, before.role);
  EXPECT_EQ(s.messages[4], rows[4]) << "only the first matching row changes";
  // The running total moves by the row's difference.
  EXPECT_EQ(s.total_estimated_tokens, total_before - before.estimated_tokens + done.estimated_tokens);
}

TEST(CompletePausedToolResult, RunningTotalSaturates) {
  // A total that was already off (smaller than the row) stops at 0 before
  // adding; a total at the top stays there.
  session::Session low = session_of({result("c1", "paused", std::string(400, 'x'))});
  // The row's own estimate is far above 1, so subtracting it would wrap around. The total has to
  // drop to 0 first and then end up equal to the new row's count.
  low.total_estimated_tokens = 1;
  complete_paused_tool_result(low, "c1", "ok");
  EXPECT_EQ(low.total_estimated_tokens, low.messages[0].estimated_tokens);

  session::Session high = session_of({result("c1", "paused", "x")});
  high.total_estimated_tokens = std::numeric_limits<uint64_t>::max();
  // The new output is much longer than the old one, so taking off the old count and adding the new
  // one would exceed the maximum.
  complete_paused_tool_result(high, "c1", std::string(200, 'y') + " more words here");
  EXPECT_EQ(high.total_estimated_tokens, std::numeric_limits<uint64_t>::max());
}

TEST(CompletePausedToolResult, WithoutAMatchingRowWarnsAndChangesNothing) {
  // Created before the call so that it is in place when the warning is logged.
  telemetry::CaptureSink sink;
  // Three near misses: a row with the right id but the wrong role, a result that does not parse,
  // and a readable result for another call.
  std::vector<SessionMessage> rows = {call("c1", "ask"), row(MessageRole::ToolResult, "not json"),
                                      result("c2", "paused")};
  session::Session s = session_of(rows);
  // A full copy, so both the rows and the total can be shown to be unchanged.
  const session::Session before = s;
  complete_paused_tool_result(s, "c1", "yes");
  EXPECT_EQ(s.messages, before.messages);
  EXPECT_EQ(s.total_estimated_tokens, before.total_estimated_tokens);
  const auto warnings =
      sink.with_message("complete_paused_tool_result: no matching tool_result row; leaving placeholder in place");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(warnings[0], "tool_call_id"), telemetry::FieldValue("c1"));
}

}  // namespace
}  // namespace agent::resume
