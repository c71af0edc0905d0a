// Compaction between runs against the in-process manager and the scripted
// model endpoint: what is reloaded, what the summary request carries, what is
// stored, and the roads of each failure.
#include "runner/compaction.h"
#include "base/error.h"
#include "tests/support/fake_manager_client.h"

#include <gtest/gtest.h>

#include "agent/history/conversion.h"
#include "agent/history/persisted.h"
#include "agent/history/truncate.h"
#include "config/test_env.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "runner/stored_session.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scripted_model_server.h"

namespace runner::compaction {
namespace {

using session::MessageRole;
using test_support::FakeWorkspaceManager;
using test_support::ModelReply;
using test_support::Reply;
using test_support::ScriptedModelServer;
namespace model_chunks = test_support::model_chunks;

using Rows = std::vector<session::SessionMessage>;

// The default weight of one token keeps filler rows from mattering in the boundary sums; cases
// that test the limit pass their own.
session::SessionMessage msg(MessageRole role, std::string content, uint64_t tokens = 1, std::string id = "") {
  session::SessionMessage m;
  m.role = role;
  m.content = std::move(content);
  m.estimated_tokens = tokens;
  m.id = std::move(id);
  return m;
}

std::string todo_call(const std::string& statuses) {
  base::Json todos = base::Json::array();
  for (char s : statuses) {
    todos.push_back({{"content", std::string("step ") + s},
                     {"status", s == 'x'   ? "completed"
                                : s == '~' ? "in_progress"
                                           : "pending"}});
  }
  return agent::history::PersistedToolCall{"t", "todo", {{"todos", todos}}}.serialize();
}

// The table walks both sides of the 20 % limit and the cases where no earlier row exists.
TEST(PickBoundary, Table) {
  using M = MessageRole;
  struct Case {
    const char* name;
    std::vector<session::SessionMessage> messages;
    uint64_t budget;
    std::optional<size_t> want;
  };
  // A budget of 100000 puts the limit at 20000. In the fourth case the turn weighs 9999 + 10000 =
  // 19999, so the boundary is the row before "u1", index 1. One token more reaches the limit and
  // the last row, index 3, is taken. With budget 0 even a turn of 0 tokens is not below the limit.
  const std::vector<Case> cases = {
      {"no messages", {}, 100000, std::nullopt},
      {"no user message", {msg(M::Assistant, "a"), msg(M::ToolCall, "c")}, 100000, 1},
      {"only user message first", {msg(M::User, "u", 5), msg(M::Assistant, "a", 5)}, 100000, 1},
      {"turn of 19,999 stays apart",
       {msg(M::User, "u0"), msg(M::Assistant, "a0"), msg(M::User, "u1", 9999), msg(M::Assistant, "a1", 10000)},
       100000,
       1},
      {"turn of 20,000 is summarised",
       {msg(M::User, "u0"), msg(M::Assistant, "a0"), msg(M::User, "u1", 10000), msg(M::Assistant, "a1", 10000)},
       100000,
       3},
      {"budget 0 summarises everything", {msg(M::User, "u0"), msg(M::Assistant, "a0"), msg(M::User, "u1", 0)}, 0, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_boundary(c.messages, c.budget), c.want) << c.name;
}

TEST(CompactionPrompt, TranscriptAndPlaceholders) {
  // The frame around the letters takes 6 bytes in front and 2 behind, so 2992 letters make exactly
  // 3000 bytes, well over the 2000 allowed. The text has no spaces, so parsing it and writing it
  // compactly gives the same bytes back.
  const std::string big_args = std::string(R"({"q":")") + std::string(2992, 'a') + "\"}";
  ASSERT_EQ(big_args.size(), 3000u);
  const std::vector<session::SessionMessage> messages = {
      msg(MessageRole::System, "sys"),
      msg(MessageRole::User, "hello"),
      msg(MessageRole::Skill, "pdf"),
      msg(MessageRole::ToolCall, R"({"tool_call_id":"c","tool_name":"grep","arguments":)" + big_args + "}"),
      msg(MessageRole::ToolResult, agent::history::PersistedToolResult{"c", "completed", "found"}.serialize()),
      msg(MessageRole::ToolCall, "{bad"),
      msg(MessageRole::Assistant, "done  \n"),
  };
  const std::string prompt = build_compaction_prompt("", "", messages);
  // The literal 2000 is written out rather than taken from kTranscriptToolLimit, so changing that
  // constant makes this test fail.
  const std::string args_shown = agent::history::truncate_tool_result(big_args, 2000);
  // Four of the seven rows leave a line. The system and skill rows and the call that does not
  // parse leave none, and the assistant's trailing blanks are gone.
  const std::string transcript =
      "user: hello\ntool_call: grep(" + args_shown + ")\ntool_result: found\nassistant: done";
  // An empty previous summary and empty instructions each show as "(none)" instead of leaving a
  // gap.
  EXPECT_NE(prompt.find("Previous summary (for iterative context):\n(none)\n\nAdditional instructions: (none)\n\n"
                        "Conversation to summarize:\n---\n" +
                        transcript + "\n---\n\nFormat the summary"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.starts_with("You are a conversation summarizer for a coding session."));
  EXPECT_TRUE(prompt.ends_with("Be concise but include all essential details."));

  // System and skill rows add nothing, so the transcript is empty and the prompt must say so,
  // while the previous summary still goes in.
  const std::string empty =
      build_compaction_prompt("earlier", "", Rows{msg(MessageRole::System, "s"), msg(MessageRole::Skill, "k")});
  EXPECT_NE(empty.find("(for iterative context):\nearlier\n"), std::string::npos);
  EXPECT_NE(empty.find("---\n(no messages)\n---"), std::string::npos);
}

TEST(OpenChecklistNote, LatestTodoCallDecides) {
  const std::string head =
      "\n\nChecklist when this summary was written ([x] done, [~] in progress, [ ] not started):\n";
  EXPECT_EQ(open_checklist_note(Rows{msg(MessageRole::ToolCall, todo_call("x~ "))}),
            head + "- [x] step x\n- [~] step ~\n- [ ] step");
  // The latest call has everything done: no note, though an older one had open items.
  EXPECT_EQ(open_checklist_note(
                Rows{msg(MessageRole::ToolCall, todo_call("  ")), msg(MessageRole::ToolCall, todo_call("xx"))}),
            std::nullopt);
  // The two newest rows are passed over, one because it does not parse and one because "read" is
  // not a checklist tool. The search then reaches the oldest row, which has an open item.
  EXPECT_EQ(open_checklist_note(
                Rows{msg(MessageRole::ToolCall, todo_call(" ")), msg(MessageRole::ToolCall, "{bad"),
                     msg(MessageRole::ToolCall, agent::history::PersistedToolCall{"r", "read", {}}.serialize())}),
            head + "- [ ] step");
  EXPECT_EQ(open_checklist_note(Rows{msg(MessageRole::User, "u")}), std::nullopt);
}

// The creation time is set only when given, so rows without one leave the field unset.
proto::Message row(std::string id, std::string role, std::string content, std::string created_at = "") {
  proto::Message m;
  m.set_id(std::move(id));
  m.set_role(std::move(role));
  m.set_content(std::move(content));
  if (!created_at.empty()) m.set_created_at(std::move(created_at));
  return m;
}

// A whole scripted answer: one text chunk, a stop reason and the end of the stream.
ModelReply text_reply(const std::string& text) {
  return ModelReply::stream().event(model_chunks::text(text)).event(model_chunks::finish("stop")).done();
}

// Joins the code under test to a fake manager and a scripted model server, both owned by the
// fixture. A test serves a history, scripts replies, calls compact() and then reads back the
// requests and log records. Requests add up over a test, so a second compact() call sees counts
// that include the first.
class MaybeCompactTest : public ::testing::Test {
 protected:
  MaybeCompactTest() {
    env_.set("SECURE", "0");
    // The client sits in an optional so that it can be made here, after the environment entry is
    // set.
    client_.emplace(test_support::fake_manager_client(fake_));
    turn_.session_id = "sess-1";
    turn_.message_id = "user-9";
    turn_.assistant_id = "asst-9";
    // Stands in for litellm_model_builder with the same tag and model name, but points at the
    // scripted server. It captures `this`, so it must not be used after the fixture is gone.
    builder_ = [this](const std::string& name,
                      const std::string& tag) -> base::Result<std::shared_ptr<llm::CompletionModel>> {
      // The name is noted before anything can fail, so built_ also shows attempts that gave no
      // model.
      built_.push_back(name);
      TRY_ASSIGN(auto http, llm::litellm_http_client(tag, model_.base_url()));
      return llm::chat_model(llm::OpenAiClient{"sk-test", model_.base_url(), http}, name);
    };
  }

  // A history of an earlier exchange and a current turn.
  void serve_history(std::vector<proto::Message> rows = {}) {
    // The last user row is m4, so a split puts the boundary on m3, a skill row, and keeps m4 and
    // m5.
    if (rows.empty()) {
      rows = {row("m1", "user", "please fix the bug in parser.cc", "2026-01-01T00:00:01+00:00"),
              row("m2", "assistant", "I read parser.cc and fixed the off-by-one.", "2026-01-01T00:00:02+00:00"),
              row("m3", "skill", "pdf", "2026-01-01T00:00:03+00:00"),
              row("m4", "user", "thanks, now add a test", "2026-01-01T00:00:04+00:00"),
              row("m5", "assistant", "Added parser_test.cc.", "2026-01-01T00:00:05+00:00")};
    }
    proto::SessionMessages reply;
    reply.set_session_id("sess-1");
    for (auto& r : rows) *reply.add_messages() = std::move(r);
    // The reply is kept so that history_estimate() measures the very rows the fake serves.
    rows_ = reply;
    // Set as a default rather than pushed, so it answers each reload in tests that compact several
    // times.
    fake_.set_default("GetSessionMessages", Reply::message(reply));
  }

  // Repeats the parsing and estimate of compact_between_runs with the same skills and no skill
  // directory. As compact() passes no transcript either, the two figures agree, which lets tests
  // place a threshold one token away.
  uint64_t history_estimate() const {
    session::Session copy = turn_.session;
    copy.messages = parse_manager_messages(rows_.messages());
    return agent::history::estimate_model_facing_tokens(copy, skills_, std::nullopt);
  }

  // Runs one compaction to its end and returns whether a summary was stored. The default provider
  // count of 0 never takes the early skip, so the reloaded estimate decides unless a test passes a
  // count.
  bool compact(config::ModelCompaction settings, uint64_t provider = 0, std::vector<std::string> markers = {},
               base::Nanos limit = agent::history::kSummaryTimeLimit) {
    // The turn and skills are bound by reference to fixture members, which outlive the blocking
    // run below.
    CompactionInput input{turn_, settings, skills_};
    input.skill_markers = std::move(markers);
    input.provider_context_tokens = provider;
    input.summary_time_limit = limit;
    return runtime::testing::run([&]() { return maybe_compact(*client_, builder_, std::move(input)); });
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method);
    return out;
  }

  // A threshold one token under the history's estimate.
  config::ModelCompaction over_threshold() const { return {history_estimate() - 1, 100, true}; }

  config::test::ScopedEnv env_;
  FakeWorkspaceManager fake_;
  ScriptedModelServer model_;
  std::optional<manager::WorkspaceManagerClient> client_;
  SessionTurn turn_;
  std::vector<skills::Skill> skills_;
  CompletionModelBuilder builder_;
  std::vector<std::string> built_;
  proto::SessionMessages rows_;
  // Captures from debug level up, because the "not needed" records that several tests count are
  // logged at debug.
  telemetry::CaptureSink logs_{"debug"};
};

TEST_F(MaybeCompactTest, DisabledOrWindowZeroOnlyClosesTheUserMessage) {
  for (config::ModelCompaction settings :
       {config::ModelCompaction{128000, 80, false}, config::ModelCompaction{0, 80, true}}) {
    fake_.requests();
    logs_.clear();
    // Earlier requests stay in the list, so only those after this mark belong to the current
    // settings.
    const size_t before = fake_.requests().size();
    EXPECT_FALSE(compact(settings));
    const auto all = methods();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              std::vector<std::string>{"UpdateMessageStatus"});
    EXPECT_TRUE(logs_.records().empty() || logs_.count("compaction not needed; skipping") == 0);
  }
  auto done = fake_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus").at(0);
  EXPECT_EQ(done.message_id(), "user-9");
  EXPECT_EQ(done.status(), "done");
  EXPECT_FALSE(done.has_content());
  EXPECT_FALSE(done.has_metadata_json());

  // Without a message id no update is sent, so the count stays at the two made by the loop above.
  turn_.message_id.clear();
  EXPECT_FALSE(compact({0, 80, true}));
  EXPECT_EQ(fake_.attempts("UpdateMessageStatus"), 2u);
}

TEST_F(MaybeCompactTest, ProviderCountWellUnderThresholdSkipsTheReload) {
  serve_history();
  // The threshold is 128000 × 80 / 100 = 102400 and half of it 51200; 10000 is below that, so the
  // history is never fetched.
  EXPECT_FALSE(compact({128000, 80, true}, 10000));
  EXPECT_EQ(fake_.attempts("GetSessionMessages"), 0u);
  auto skipped = logs_.with_message("compaction not needed (provider count well under threshold); skipping");
  ASSERT_EQ(skipped.size(), 1u);
  const auto* threshold = telemetry::find_field(skipped[0], "threshold");
  ASSERT_NE(threshold, nullptr);
  // The record carries the full threshold, not the half that the count was compared with.
  EXPECT_EQ(std::get<uint64_t>(threshold->value()), 102400u);
}

TEST_F(MaybeCompactTest, ThresholdEqualityDoesNotCompact) {
  serve_history();
  const uint64_t estimate = history_estimate();
  // threshold = window × 100 / 100 = the estimate exactly.
  EXPECT_FALSE(compact({estimate, 100, true}));
  // The provider count is 0, so the reload did happen and it was the estimate that stopped the
  // compaction.
  EXPECT_EQ(fake_.attempts("GetSessionMessages"), 1u);
  EXPECT_EQ(logs_.count("compaction not needed; skipping"), 1u);
  EXPECT_EQ(model_.request_count(), 0u);

  model_.push(text_reply("Goal: fix parser."));
  // A window one token smaller puts the threshold just under the same estimate, which is enough to
  // compact.
  EXPECT_TRUE(compact({estimate - 1, 100, true}));
  EXPECT_EQ(model_.request_count(), 1u);
}

TEST_F(MaybeCompactTest, EmptyHistoryDoesNotCompact) {
  // The test relies on parsing to drop a row whose role is unknown. A window of 1 at 1 % rounds
  // down to a threshold of 0, so a single counted token would go on to the model.
  serve_history({row("x", "unknown-role", "skipped")});
  EXPECT_FALSE(compact({1, 1, true}));
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(MaybeCompactTest, StoresTheSummaryAndTheSkillMarkers) {
  serve_history();
  proto::ModelConfigResponse config;
  // The spaces around the name check that it is trimmed before the model is built.
  config.set_summary_model("  summary-model-x ");
  fake_.push("GetModelConfig", Reply::message(config));
  // The text comes in two chunks with blanks at both ends, so the stored summary shows that they
  // are joined and trimmed.
  model_.push(ModelReply::stream()
                  .event(model_chunks::text("  Goal: fix"))
                  .event(model_chunks::text(" the parser.\n"))
                  .event(model_chunks::finish("stop"))
                  .done());
  // The estimate's threshold: window × 20 % keeps the last exchange (m4, m5) apart.
  const config::ModelCompaction settings{history_estimate() * 10, 9, true};
  ASSERT_LT(settings.context_window * settings.threshold_pct / 100, history_estimate());
  // " pdf " matches the history's own marker once trimmed and the blank one is dropped, so two
  // rows are expected.
  EXPECT_TRUE(compact(settings, 0, {" pdf ", "marketing/seo", "  "}));

  EXPECT_EQ(built_, std::vector<std::string>{"summary-model-x"});
  ASSERT_EQ(model_.request_count(), 1u);
  const auto request = model_.requests()[0];
  EXPECT_EQ(request.header("x-litellm-tags"), "nivra:summary");
  const auto body = request.json();
  EXPECT_EQ(body["model"], "summary-model-x");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // Message content may be a plain string or a list of parts, and the test accepts either form.
  const std::string prompt = body["messages"][0]["content"].is_string()
                                 ? body["messages"][0]["content"].get<std::string>()
                                 : body["messages"][0]["content"][0]["text"].get<std::string>();
  EXPECT_NE(prompt.find("user: please fix the bug in parser.cc\nassistant: I read parser.cc"), std::string::npos);
  // Text of the kept turn must not reach the summary, or later runs would see it twice.
  EXPECT_EQ(prompt.find("now add a test"), std::string::npos);

  auto stored = fake_.requests_as<proto::UpdateSessionSummaryRequest>("UpdateSessionSummary");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].session_id(), "sess-1");
  EXPECT_EQ(stored[0].summary(), "Goal: fix the parser.");
  // The boundary is simply the row before the last user message, here the skill marker m3.
  EXPECT_EQ(stored[0].summary_after_message_id(), "m3");
  EXPECT_EQ(stored[0].summary_after_message_created_at(), "2026-01-01T00:00:03+00:00");

  auto markers = fake_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage");
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].content(), "pdf");
  EXPECT_EQ(markers[1].content(), "marketing/seo");
  for (const auto& m : markers) {
    EXPECT_EQ(m.role(), "skill");
    EXPECT_EQ(m.parent_message_id(), "asst-9");
    EXPECT_EQ(m.session_id(), "sess-1");
  }
  auto persisted = logs_.with_message("compaction persisted");
  ASSERT_EQ(persisted.size(), 1u);
  // Five rows with the boundary at index 2 leave 5 - 2 - 1 = 2.
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(persisted[0], "kept_messages")->value()), 2u);
}

TEST_F(MaybeCompactTest, RunSessionsSummariseEverythingWithTheDefaultModelAndTheChecklist) {
  serve_history({row("m1", "user", "plan it"), row("m2", "tool_call", todo_call("x ")),
                 row("m3", "tool_result", R"({"tool_call_id":"t","status":"completed","output":"Plan saved"})"),
                 row("m4", "user", "go on"), row("m5", "assistant", "ok")});
  // The padded kind still counts as "run", so the budget is 0 and the summary covers all rows up
  // to m5.
  turn_.session.session_kind = " run ";
  // The failed config call must not stop the compaction; the default model name is used instead.
  fake_.push("GetModelConfig", Reply::status(grpc::StatusCode::INTERNAL, "db down"));
  model_.push(text_reply("Summary."));
  EXPECT_TRUE(compact(over_threshold()));
  EXPECT_EQ(built_, std::vector<std::string>{"gpt-5-mini"});
  EXPECT_EQ(logs_.count("failed to fetch summary model from workspace manager; using default"), 1u);
  auto stored = fake_.requests_as<proto::UpdateSessionSummaryRequest>("UpdateSessionSummary").at(0);
  EXPECT_EQ(stored.summary_after_message_id(), "m5");
  EXPECT_EQ(stored.summary(),
            "Summary.\n\nChecklist when this summary was written ([x] done, [~] in progress, [ ] not started):\n"
            "- [x] step x\n- [ ] step");
  auto persisted = logs_.with_message("compaction persisted");
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(persisted.at(0), "kept_messages")->value()), 0u);
}

// Three ways for the summary call to fail, each of which must end before anything is stored.
TEST_F(MaybeCompactTest, FailuresLeaveTheSessionUnchanged) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string error;
    bool model_error_logged = false;
    base::Nanos limit = agent::history::kSummaryTimeLimit;
  };
  // The flag is true just for the refused request, the one case where the failed completion call
  // gets a log record of its own. The stall case waits 50 ms, which the message shows as 0 whole
  // seconds.
  const std::vector<Case> cases = {
      {"blank summary", [&] { model_.push(text_reply("  \n ")); }, "LLM returned an empty summary", false},
      {"model refuses", [&] { model_.push(ModelReply::error(400, R"({"error":{"message":"bad request"}})")); },
       "compaction completion call failed: ", true},
      {"model stalls past the limit", [&] { model_.push(ModelReply::stream().stall()); },
       "compaction completion call timed out after 0s", false, std::chrono::milliseconds(50)},
  };
  serve_history();
  for (const Case& c : cases) {
    logs_.clear();
    // Queues this case's reply just before the call that consumes it, so the cases do not take
    // each other's answers.
    c.script();
    EXPECT_FALSE(compact(over_threshold(), 0, {}, c.limit)) << c.name;
    auto warned = logs_.with_message("summary LLM call failed; leaving chat_sessions unchanged");
    ASSERT_EQ(warned.size(), 1u) << c.name;
    const auto& error = std::get<std::string>(telemetry::find_field(warned[0], "error")->value());
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_EQ(logs_.count("generate_summary: completion call failed"), c.model_error_logged ? 1u : 0u) << c.name;
  }
  // The timed-out case left the server holding a stream open; this lets it go before the test
  // ends.
  model_.release_stalls();
  EXPECT_EQ(fake_.attempts("UpdateSessionSummary"), 0u);
  EXPECT_EQ(fake_.attempts("CreateAssistantMessage"), 0u);
}

// Fails the store, the reload and the model builder in turn, each in a compaction of its own.
TEST_F(MaybeCompactTest, StoreAndReloadFailures) {
  serve_history();
  model_.push(text_reply("S."));
  fake_.push("UpdateSessionSummary", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "no"));
  EXPECT_FALSE(compact(over_threshold()));
  auto warned = logs_.with_message("UpdateSessionSummary rpc failed; leaving chat_sessions unchanged");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(std::get<std::string>(telemetry::find_field(warned[0], "error")->value())
                  .starts_with("update_session_summary rpc failed: "));
  // The summary was written but not stored, so no skill marker may be added.
  EXPECT_EQ(fake_.attempts("CreateAssistantMessage"), 0u);

  // The pushed failure answers one reload; the last compaction below gets the default history
  // again and so reaches the builder.
  fake_.push("GetSessionMessages", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "gone"));
  EXPECT_FALSE(compact(over_threshold()));
  EXPECT_EQ(logs_.count("failed to reload session messages for compaction"), 1u);

  // No model reply is queued for this round, since a builder error ends the compaction before any
  // request is sent.
  builder_ = [](const std::string&, const std::string&) -> base::Result<std::shared_ptr<llm::CompletionModel>> {
    return base::fail("no client");
  };
  EXPECT_FALSE(compact(over_threshold()));
  EXPECT_EQ(logs_.count("failed to build summary completion model; skipping compaction"), 1u);
}

}  // namespace
}  // namespace runner::compaction
