#include "runner/run_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_public/error_public.h"
#include "telemetry/capture_sink.h"

namespace runner {
namespace {

SessionTurn turn_with_session() {
  SessionTurn turn;
  turn.session.key = "s-key";
  turn.session.add_message(session::MessageRole::User, "hi", "u1");
  turn.message_id = "m1";
  return turn;
}

std::vector<project_fs::FileConflictInfo> one_conflict() { return {{"a.txt", "a.conflict.s.txt", "merge"}}; }

TEST(RunOutcomeTest, ModelErrorsAreTaggedAndReadAsAgentErrors) {
  const base::Error err = model_error("provider exploded");
  EXPECT_TRUE(is_model_error(err));
  EXPECT_EQ(err.to_string(), "agent error: provider exploded");
  EXPECT_FALSE(is_model_error(base::Error("agent error: provider exploded")));
  EXPECT_FALSE(is_model_error(base::Error("x").context("setting up")));
}

TEST(RunOutcomeTest, IntoOutcomeFirstMatchWins) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    bool model_error, paused, completed, compacted;
    bool expect_error, expect_model_error, expect_session;
  };
  const std::vector<Case> cases = {
      {"model error beats pause", "boom", true, true, true, false, true, true, false},
      {"plain error", "usage finalisation failed", false, false, true, false, true, false, false},
      {"paused", std::nullopt, false, true, true, false, false, false, false},
      {"completed", std::nullopt, false, false, true, false, false, false, true},
      {"completed but compacted", std::nullopt, false, false, true, true, false, false, false},
      {"no done event", std::nullopt, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    RunDrain drain;
    drain.error = c.error;
    drain.model_error = c.model_error;
    drain.paused = c.paused;
    drain.completed = c.completed;
    drain.compacted = c.compacted;
    auto result = std::move(drain).into_outcome(turn_with_session(), one_conflict());
    ASSERT_EQ(!result.has_value(), c.expect_error) << c.name;
    if (!result) {
      EXPECT_EQ(is_model_error(result.error()), c.expect_model_error) << c.name;
      EXPECT_EQ(result.error().to_string(), c.expect_model_error ? "agent error: " + *c.error : *c.error) << c.name;
      continue;
    }
    EXPECT_EQ(result->session.has_value(), c.expect_session) << c.name;
    if (result->session) {
      EXPECT_EQ(result->session->key, "s-key");
    }
    EXPECT_EQ(result->file_conflicts, one_conflict()) << c.name;  // kept for paused and completed runs
  }
}

TEST(RunOutcomeTest, IntoOutcomeLogsPauseAndCompletion) {
  telemetry::CaptureSink sink;
  RunDrain paused;
  paused.paused = true;
  paused.text = "partial";
  paused.steps.resize(2);
  ASSERT_TRUE(std::move(paused).into_outcome(turn_with_session(), {}).has_value());
  auto pause_lines = sink.with_message("run_session: paused waiting for tool approval");
  ASSERT_EQ(pause_lines.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(pause_lines[0], "session_id"), telemetry::FieldValue("s-key"));
  EXPECT_EQ(*telemetry::find_field(pause_lines[0], "total_steps"), telemetry::FieldValue(uint64_t{2}));
  EXPECT_EQ(*telemetry::find_field(pause_lines[0], "partial_text_len"), telemetry::FieldValue(uint64_t{7}));

  RunDrain done;
  done.completed = true;
  done.user_message_done = true;
  done.input_tokens = 10;
  done.output_tokens = 3;
  auto completed = std::move(done).into_outcome(turn_with_session(), one_conflict());
  ASSERT_TRUE(completed.has_value());
  EXPECT_TRUE(completed->user_message_done) << "the drain loop learns that the message is closed";
  auto done_lines = sink.with_message("run_session: completed successfully");
  ASSERT_EQ(done_lines.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(done_lines[0], "conflict_count"), telemetry::FieldValue(uint64_t{1}));
  EXPECT_EQ(*telemetry::find_field(done_lines[0], "input_tokens"), telemetry::FieldValue(uint64_t{10}));
}

TEST(RunOutcomeTest, ErrorFinalizeStatusTable) {
  const std::string denied = "This action was denied by policy or the user.";
  const std::string provider = "upstream provider error: connection reset by peer 502";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"paused", ""},
      {std::string("tool said \x01nivra.paused:ask-1"), ""},
      {"denied", denied},
      {"denied by rule", denied},
      {std::string("x \x01nivra.denied y"), denied},
      {"Denied", error_public::classify(error_public::PublicErrorKind::Model, "Denied", false)},
      {" paused", error_public::classify(error_public::PublicErrorKind::Model, " paused", false)},
      {provider, error_public::classify(error_public::PublicErrorKind::Model, provider, false)},
  };
  for (const auto& [text, message] : cases) {
    auto [status, shown] = agent_runner::error_finalize_status(text);
    EXPECT_EQ(status, "stopped") << text;
    EXPECT_EQ(shown, message) << text;
  }
  EXPECT_EQ(denied.size(), 45u);
}

}  // namespace
}  // namespace runner
