#include "runner/stored_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/capture_sink.h"
#include "tokenizer/o200k.h"

namespace runner {
namespace {

using session::MessageRole;

proto::Message row(std::string id, std::string role, std::string content) {
  proto::Message m;
  m.set_id(std::move(id));
  m.set_role(std::move(role));
  m.set_content(std::move(content));
  return m;
}

uint64_t field_u64(const telemetry::LogRecord& record, std::string_view name) {
  const telemetry::FieldValue* value = telemetry::find_field(record, name);
  if (value == nullptr) return UINT64_MAX;
  return std::get<uint64_t>(value->value());
}

TEST(ParseManagerMessagesTest, MapsKnownRolesInOrderAndSkipsTheRest) {
  telemetry::CaptureSink sink;
  std::vector<proto::Message> rows = {
      row("1", "user", "hello"),  row("2", "User", "case differs"), row("3", "assistant", "hi"),
      row("4", " user", "blank"), row("5", "system", "sys"),        row("6", "skill", "pdf"),
      row("7", "tool_call", ""),  row("8", "tool_result", "{}"),    row("9", "moderator", "x"),
  };
  rows[0].set_user_id("u1");
  rows[0].set_created_at("2026-01-01T00:00:00Z");
  rows[0].set_sent_at("2026-01-01T00:00:01Z");

  const auto messages = parse_manager_messages(rows);
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "5", "6", "7", "8"}));
  const std::vector<MessageRole> roles = {MessageRole::User,  MessageRole::Assistant, MessageRole::System,
                                          MessageRole::Skill, MessageRole::ToolCall,  MessageRole::ToolResult};
  for (size_t i = 0; i < roles.size(); ++i) EXPECT_EQ(messages[i].role, roles[i]) << i;

  EXPECT_EQ(messages[0].user_id, "u1");
  EXPECT_EQ(messages[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(messages[0].sent_at, "2026-01-01T00:00:01Z");
  EXPECT_EQ(messages[0].estimated_tokens, tokenizer::count_tokens("hello"));
  EXPECT_EQ(messages[1].created_at, "");  // the manager sent none
  EXPECT_EQ(messages[4].content, "");
  EXPECT_EQ(messages[4].estimated_tokens, 0u);

  auto logged = sink.with_message("parsed manager messages into session history");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(field_u64(logged[0], "incoming_messages"), 9u);
  EXPECT_EQ(field_u64(logged[0], "parsed_messages"), 6u);
  EXPECT_EQ(field_u64(logged[0], "skipped_unknown_roles"), 3u);
}

TEST(ParseManagerMessagesTest, OnlyAssistantRowsLoseTheConflictMarker) {
  const std::string marked =
      "Merged.\n\n<!-- nivra:file_conflicts:[{\"path\":\"a\",\"conflict_path\":\"b\",\"reason\":\"merge\"}]"
      " --> \n";
  proto::SessionMessages answer;
  *answer.add_messages() = row("a", "assistant", marked);
  *answer.add_messages() = row("u", "user", marked);
  const auto messages = parse_manager_messages(answer.messages());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "Merged.");
  EXPECT_EQ(messages[0].estimated_tokens, tokenizer::count_tokens("Merged."));
  EXPECT_EQ(messages[1].content, marked);
}

proto::Session stored_session() {
  proto::Session s;
  s.set_id("ignored");
  s.set_created_at("2026-01-02T03:04:05Z");
  s.set_last_active_at("2026-01-03T00:00:00Z");
  return s;
}

TEST(SessionFromManagerTest, KeyAndProjectId) {
  struct Case {
    const char* name;
    std::string session_key;
    std::optional<std::string> project_id;
    std::string expected_key;
    std::optional<std::string> expected_project;
  };
  const std::vector<Case> cases = {
      {"empty key takes the id", "", std::nullopt, "sess-1", std::nullopt},
      {"key wins over the id", "proj-9:sess-1", std::nullopt, "proj-9:sess-1", "proj-9"},
      {"stored project id kept untrimmed", "proj-9:sess-1", " p1 ", "proj-9:sess-1", " p1 "},
      {"blank project id: from the key", "proj-9:sess-1", "  ", "proj-9:sess-1", "proj-9"},
      {"blank project id, topic key: none", "topic:abc", "", "topic:abc", std::nullopt},
  };
  for (const Case& c : cases) {
    proto::Session stored = stored_session();
    stored.set_session_key(c.session_key);
    if (c.project_id) stored.set_project_id(*c.project_id);
    const session::Session s = session_from_manager("sess-1", stored, std::vector<proto::Message>{});
    EXPECT_EQ(s.key, c.expected_key) << c.name;
    EXPECT_EQ(s.project_id, c.expected_project) << c.name;
  }
}

TEST(SessionFromManagerTest, FileAccessIsReadOnceIntoItsMode) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<session::FileAccess> mode;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  ", std::nullopt},
      {"write", session::FileAccess::Write},
      {" read_only\n", session::FileAccess::ReadOnly},
      {"uploads_only", session::FileAccess::UploadsOnly},
      // Any other word restricts most: no project directory at all.
      {"Write", session::FileAccess::UploadsOnly},
      {"readonly", session::FileAccess::UploadsOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    proto::Session stored = stored_session();
    if (c.stored) stored.set_file_access(*c.stored);
    EXPECT_EQ(session_from_manager("sess-1", stored, std::vector<proto::Message>{}).file_access, c.mode);
  }
}

TEST(SessionFromManagerTest, SettingsAreTrimmedAndBlankOnesDropped) {
  proto::Session stored = stored_session();
  stored.set_thread_id("   ");
  stored.set_project_name("  My Project ");
  stored.set_session_kind(" flow ");
  stored.set_client_kind("chrome_extension");
  stored.set_file_access("");
  stored.set_project_instructions("\nBe brief.\n");
  stored.set_file_system_type(" git ");
  stored.set_reuse_git_session_id("");
  stored.set_onboarding(true);

  const session::Session s = session_from_manager("sess-1", stored, std::vector<proto::Message>{});
  EXPECT_EQ(s.thread_id, std::nullopt);
  EXPECT_EQ(s.project_name, "My Project");
  EXPECT_EQ(s.session_kind, "flow");
  EXPECT_EQ(s.client_kind, "chrome_extension");
  EXPECT_EQ(s.file_access, std::nullopt);
  EXPECT_EQ(s.project_instructions, "Be brief.");
  EXPECT_EQ(s.file_system_type, " git ");  // copied as stored
  EXPECT_EQ(s.reuse_git_session_id, "");   // present stays present
  EXPECT_TRUE(s.onboarding);
  EXPECT_EQ(s.created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(s.last_active_at, "2026-01-03T00:00:00Z");
  EXPECT_FALSE(s.cwd.empty());

  const session::Session bare = session_from_manager("sess-1", proto::Session(), std::vector<proto::Message>{});
  EXPECT_EQ(bare.session_kind, std::nullopt);
  EXPECT_EQ(bare.file_system_type, std::nullopt);
  EXPECT_FALSE(bare.onboarding);
  EXPECT_FALSE(bare.created_at.empty());  // now
  EXPECT_EQ(bare.last_active_at, bare.created_at);
  EXPECT_TRUE(bare.person_tokens.empty());
  EXPECT_EQ(bare.clear_budget, 0u);
  EXPECT_EQ(bare.overhead_tokens, std::nullopt);
  EXPECT_FALSE(bare.model_transcript.has_value());
}

TEST(SessionFromManagerTest, UsageReadsOrCountsAsZero) {
  const std::vector<std::pair<std::string, session::ContextUsage>> cases = {
      {R"({"input_tokens":100,"output_tokens":20})", {100, 20}},
      {R"([5,6])", {5, 6}},
      {R"({"input_tokens":100})", {0, 0}},
      {"garbage", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& [bytes, expected] : cases) {
    proto::Session stored = stored_session();
    stored.set_context_usage(bytes);
    EXPECT_EQ(session_from_manager("s", stored, std::vector<proto::Message>{}).context_usage, expected) << bytes;
  }
}

TEST(SessionFromManagerTest, MessagesAndSummaryMakeTheTotal) {
  telemetry::CaptureSink sink;
  proto::Session stored = stored_session();
  stored.set_summary("  Earlier: the user asked for a plan.  ");
  proto::SessionMessages answer;
  *answer.add_messages() = row("1", "user", "first question");
  *answer.add_messages() = row("2", "assistant", "an answer");
  const session::Session s = session_from_manager("sess-1", stored, answer.messages());

  ASSERT_EQ(s.messages.size(), 2u);
  ASSERT_EQ(s.compactions.size(), 1u);
  EXPECT_EQ(s.compacted_context(), "Earlier: the user asked for a plan.");
  EXPECT_EQ(s.total_estimated_tokens, tokenizer::count_tokens("first question") + tokenizer::count_tokens("an answer") +
                                          tokenizer::count_tokens("Earlier: the user asked for a plan."));
  auto built = sink.with_message("built session snapshot from workspace manager payload");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(built[0], "has_summary"), telemetry::FieldValue(true));
  EXPECT_EQ(field_u64(built[0], "history_messages"), 2u);
}

TEST(SessionFromManagerTest, BlankSummaryIsLoggedButNotInstalled) {
  telemetry::CaptureSink sink;
  proto::Session stored = stored_session();
  stored.set_summary(" \n ");
  const session::Session s = session_from_manager("sess-1", stored, std::vector<proto::Message>{});
  EXPECT_TRUE(s.compactions.empty());
  EXPECT_EQ(s.total_estimated_tokens, 0u);
  EXPECT_EQ(sink.count("loading persisted summary into session"), 1u);
  auto built = sink.with_message("built session snapshot from workspace manager payload");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(built[0], "has_summary"), telemetry::FieldValue(false));

  sink.clear();
  session_from_manager("sess-1", stored_session(), std::vector<proto::Message>{});
  EXPECT_EQ(sink.count("no persisted summary found in session proto"), 1u);
}

TEST(SessionFromManagerTest, SummaryPreviewIsTheFirstHundredCharacters) {
  telemetry::CaptureSink sink;
  proto::Session stored = stored_session();
  std::string summary;
  for (int i = 0; i < 150; ++i) summary += "\xc3\xa9";  // é, two bytes each
  stored.set_summary(summary);
  session_from_manager("sess-1", stored, std::vector<proto::Message>{});
  auto loading = sink.with_message("loading persisted summary into session");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(std::get<std::string>(telemetry::find_field(loading[0], "summary_preview")->value()).size(), 200u);
  EXPECT_EQ(field_u64(loading[0], "summary_len"), 300u);
}

}  // namespace
}  // namespace runner
