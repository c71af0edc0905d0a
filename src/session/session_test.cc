/*
 * Exercises the in-memory session: role texts, timestamps, token totals, summaries, transcripts
 * and what copies share. Rows are either appended through the session, which stamps them, or built
 * by a helper with chosen ids and token counts so that totals can be worked out by hand. Where
 * exact times matter the clock is set manually or the instant is passed in; elsewhere the default
 * system clock is enough. Expected token counts come from the tokenizer itself, so the tests do
 * not hard-code them.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tokenizer/o200k.h"

namespace session {
namespace {

using std::chrono::nanoseconds;

// Sets the token count by hand, independent of the content, so sums in the tests are easy to
// follow.
SessionMessage row(std::string id, uint64_t tokens, MessageRole role = MessageRole::User) {
  SessionMessage m;
  m.id = std::move(id);
  // Reads m.id because the parameter id has just been moved from.
  m.content = "text of " + m.id;
  m.estimated_tokens = tokens;
  m.role = role;
  return m;
}

// 8-4-4-4-12 lower-case hex, version nibble 4, variant bits 10.
bool is_uuid_v4(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares both ways: a missing dash at one of the four positions fails, and so does a dash
    // anywhere else.
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where variant
  // bits 10 leave just 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(SessionTest, RoleTextsRoundTripAndCompareExactly) {
  const std::vector<std::pair<std::string, std::optional<MessageRole>>> cases = {
      {"user", MessageRole::User},
      {"assistant", MessageRole::Assistant},
      {"system", MessageRole::System},
      {"skill", MessageRole::Skill},
      {"tool_call", MessageRole::ToolCall},
      {"tool_result", MessageRole::ToolResult},
      {"User", std::nullopt},
      {" user", std::nullopt},
      {"tool-call", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, role] : cases) {
    EXPECT_EQ(parse_role(text), role) << text;
    // The reverse direction is checked for valid texts only, since a refused text has no role to
    // turn back.
    if (role) {
      EXPECT_EQ(role_text(*role), text);
    }
  }
  // Pins the numeric value of the last enumerator, so inserting or reordering roles before it
  // shows up here.
  EXPECT_EQ(static_cast<int>(MessageRole::ToolResult), 5);
}

TEST(SessionTest, AddMessageStampsIdTimeAndTokens) {
  base::ManualClock clock;
  clock.set_wall(base::WallTime(std::chrono::seconds(1'767'225'600)));  // 2026-01-01T00:00:00Z
  Session s;
  // Starting from 5 shows that a new row is added to the existing total and that the total is not
  // recounted from the rows.
  s.total_estimated_tokens = 5;
  s.add_message(MessageRole::Assistant, "Hello there, how are you?", "", clock);
  // Empty content costs no tokens, so the final total is still 5 plus the first row's count.
  s.add_message(MessageRole::ToolCall, "", "u1", clock);

  ASSERT_EQ(s.messages.size(), 2u);
  const SessionMessage& first = s.messages[0];
  EXPECT_EQ(first.role, MessageRole::Assistant);
  EXPECT_EQ(first.estimated_tokens, tokenizer::count_tokens("Hello there, how are you?"));
  EXPECT_GT(first.estimated_tokens, 0u);
  EXPECT_EQ(first.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(first.sent_at.empty());
  EXPECT_TRUE(is_uuid_v4(first.id)) << first.id;

  const SessionMessage& second = s.messages[1];
  EXPECT_EQ(second.estimated_tokens, 0u);
  EXPECT_EQ(second.user_id, "u1");
  // Both rows are stamped at the same frozen time, so the ids cannot be told apart by the clock
  // alone.
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(s.total_estimated_tokens, 5 + first.estimated_tokens);
  EXPECT_EQ(s.last_active_at, "2026-01-01T00:00:00+00:00");
}

TEST(SessionTest, IdsAreFreshAcrossManyMessages) {
  Session s;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) s.add_message(MessageRole::User, "", "");
  for (const SessionMessage& m : s.messages) ids.insert(m.id);
  // A set drops duplicates, so any repeated id would make its size fall below 200.
  EXPECT_EQ(ids.size(), 200u);
}

TEST(SessionTest, TotalSaturatesInsteadOfWrapping) {
  Session s;
  // One below the limit, so a text of two or more tokens would wrap round to a small number under
  // plain addition.
  s.total_estimated_tokens = UINT64_MAX - 1;
  s.add_message(MessageRole::User, "several words of text", "");
  EXPECT_EQ(s.total_estimated_tokens, UINT64_MAX);
  // The total is already at the limit here, which checks that the summary path saturates too.
  s.set_loaded_summary("a summary");
  EXPECT_EQ(s.total_estimated_tokens, UINT64_MAX);
}

TEST(SessionTest, Rfc3339KeepsOnlyTheFractionItNeeds) {
  const base::WallTime base_time{std::chrono::seconds(1'767'225'600)};
  // The offsets cover no fraction, then 3, 6 and 9 digits. The last is 86399.999 s, the final
  // millisecond of the day, so it must not roll over to the next date.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds(0), "2026-01-01T00:00:00+00:00"},
      {nanoseconds(120'000'000), "2026-01-01T00:00:00.120+00:00"},
      {nanoseconds(123'456'000), "2026-01-01T00:00:00.123456+00:00"},
      {nanoseconds(1), "2026-01-01T00:00:00.000000001+00:00"},
      {nanoseconds(86'399'999'000'000), "2026-01-01T23:59:59.999+00:00"},
  };
  for (const auto& [offset, expected] : cases) {
    // The cast is needed because the wall clock's own duration type may differ from nanoseconds.
    EXPECT_EQ(format_rfc3339(base_time + std::chrono::duration_cast<base::WallTime::duration>(offset)), expected);
  }
}

TEST(SessionTest, ForModelHistoryDropsEveryRowOfTheAnsweredId) {
  Session s;
  s.messages = {row("a", 3), row("b", 4), row("a", 5), row("c", 6)};
  // The rows add up to 18, so a total of 100 makes it visible whether it was kept or recounted.
  // Dropping both "a" rows leaves 4 + 6 = 10.
  s.total_estimated_tokens = 100;  // includes a summary's tokens

  Session without_a = s.for_model_history("a");
  ASSERT_EQ(without_a.messages.size(), 2u);
  EXPECT_EQ(without_a.messages[0].id, "b");
  EXPECT_EQ(without_a.messages[1].id, "c");
  EXPECT_EQ(without_a.total_estimated_tokens, 10u);  // summary tokens not added back

  // Neither id removes a row, so the total must stay 100 and not be recounted to 18.
  for (std::string_view id : {"", "unknown"}) {
    Session copy = s.for_model_history(id);
    EXPECT_EQ(copy.messages, s.messages);
    EXPECT_EQ(copy.total_estimated_tokens, 100u);
  }
  EXPECT_EQ(s.messages.size(), 4u);  // the session itself is untouched
}

TEST(SessionTest, LoadedSummariesTrimAndTheLastIsInForce) {
  Session s;
  EXPECT_EQ(s.compacted_context(), std::nullopt);
  // Nothing is left after trimming, so neither a compaction nor any tokens may be added.
  s.set_loaded_summary("  \n\t \n");
  EXPECT_TRUE(s.compactions.empty());
  EXPECT_EQ(s.total_estimated_tokens, 0u);

  s.set_loaded_summary("  first summary \n");
  s.set_loaded_summary("second summary");
  ASSERT_EQ(s.compactions.size(), 2u);
  EXPECT_EQ(s.compactions[0].summary, "first summary");
  EXPECT_EQ(s.compactions[0].extent, 0u);
  EXPECT_FALSE(s.compactions[0].created_at.empty());
  EXPECT_EQ(s.compacted_context(), "second summary");
  // Tokens are counted on the trimmed text, and the second summary adds to the first one's count
  // without replacing it.
  EXPECT_EQ(s.total_estimated_tokens,
            tokenizer::count_tokens("first summary") + tokenizer::count_tokens("second summary"));
}

TEST(SessionTest, ModelTranscriptRemembersTheLastRow) {
  Session empty;
  // The messages passed in are not empty; it is the lack of rows that leaves the transcript unset.
  empty.set_model_transcript({llm::SystemMessage{"sys"}});
  EXPECT_FALSE(empty.model_transcript.has_value());

  Session s;
  s.messages = {row("a", 1), row("b", 1)};
  s.set_model_transcript({llm::SystemMessage{"sys"}});
  ASSERT_TRUE(s.model_transcript.has_value());
  EXPECT_EQ(s.model_transcript->last_message_id, "b");
  EXPECT_EQ(s.model_transcript->message_count, 2u);
  EXPECT_EQ(s.model_transcript->messages.size(), 1u);

  s.messages.push_back(row("c", 1));
  // An empty message list still gives a transcript, because the session has rows; it replaces the
  // earlier one and moves the anchor to "c".
  s.set_model_transcript({});
  EXPECT_EQ(s.model_transcript->last_message_id, "c");
  EXPECT_TRUE(s.model_transcript->messages.empty());
}

TEST(SessionTest, CopiesShareTheRequestStateButNothingElse) {
  Session s;
  s.messages = {row("a", 1)};
  Session copy = s;
  // Inserted after the copy was made, so the copy can see it only through shared state. The row
  // pushed below goes to the copy alone.
  s.cleared_tool_calls.insert("call-1");
  copy.messages.push_back(row("b", 1));

  EXPECT_TRUE(copy.prefix_probe.same_state(s.prefix_probe));
  EXPECT_TRUE(copy.cleared_tool_calls.contains("call-1"));
  EXPECT_EQ(s.messages.size(), 1u);
  // Dropping a row from the history copy does not detach it from the shared request state.
  Session history = s.for_model_history("a");
  EXPECT_TRUE(history.prefix_probe.same_state(s.prefix_probe));
  EXPECT_TRUE(history.cleared_tool_calls.same_state(s.cleared_tool_calls));

  // Sharing comes from copying: a session built on its own starts with separate state.
  Session fresh;
  EXPECT_FALSE(fresh.prefix_probe.same_state(s.prefix_probe));
  EXPECT_FALSE(fresh.cleared_tool_calls.same_state(s.cleared_tool_calls));
}

}  // namespace
}  // namespace session
