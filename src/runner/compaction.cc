/*
 * Decides after a run whether a session's history needs a new summary, and if so has one written
 * and stored. compact_between_runs drives it through gates ordered by cost: the settings, the
 * provider's token count, then an estimate over freshly reloaded messages. Past those it picks a
 * boundary row, builds the prompt from the rows up to it, calls the summary model, stores the text
 * with the boundary, and last writes the skill markers again. A failure before the summary is
 * stored returns at once, so the later steps do not run.
 */
#include "runner/compaction.h"

#include <algorithm>

#include "agent/history/budget.h"
#include "agent/history/conversion.h"
#include "agent/history/persisted.h"
#include "agent/history/skill_expansion.h"
#include "agent/history/truncate.h"
#include "base/error.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "runner/stored_session.h"
#include "telemetry/log.h"

namespace runner::compaction {
namespace {

const telemetry::Logger kLog{"runner::compaction"};

using session::MessageRole;

// __extension__ keeps GCC and Clang from warning in pedantic builds about a type outside ISO C++.
__extension__ typedef unsigned __int128 Wide;

// ⌊a × b / d⌋ computed wide, saturating at the 64-bit range.
uint64_t scaled(uint64_t a, uint64_t b, uint64_t d) {
  // The cast comes first so that the product is formed in 128 bits, where two 64-bit factors
  // always fit. The divisor must not be zero; callers here pass 100 or 200. For example, 128000 ×
  // 80 / 100 gives 102400.
  const Wide v = static_cast<Wide>(a) * b / d;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

std::string compact_arguments(const base::Json& arguments) { return base::to_compact(arguments); }

// True when the status was set.
runtime::Task<bool> mark_user_message_done(const manager::WorkspaceManagerClient& client, const SessionTurn& turn) {
  // A turn without a message id has no row to update, so no request is sent and the answer is
  // false.
  if (turn.message_id.empty()) co_return false;
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.message_id);
  request.set_status("done");
  auto sent = co_await client.update_message_status(std::move(request));
  // A failed update is logged and reported through the result; the caller goes on to compaction
  // either way.
  if (!sent) {
    kLog.warn("failed to mark user message done before compaction",
              {{"session_id", turn.session_id}, {"message_id", turn.message_id}, {"error", sent.error().display()}});
  }
  co_return sent.has_value();
}

runtime::Task<std::string> resolve_summary_model_name(const manager::WorkspaceManagerClient& client) {
  auto config = co_await client.get_model_config();
  if (!config) {
    kLog.warn("failed to fetch summary model from workspace manager; using default",
              {{"error", config.error().display()}});
    co_return std::string(kDefaultSummaryModel);
  }
  // The view borrows from `config`, which stays in the coroutine frame until the returned string
  // has been built. A name of nothing but whitespace counts as unset and gives the default.
  const std::string_view name = base::trim(config->summary_model());
  co_return name.empty() ? std::string(kDefaultSummaryModel) : std::string(name);
}

// The view and span parameters borrow from the caller, who must keep the text and the rows alive
// until this task finishes; compact_between_runs does so by awaiting it directly.
runtime::Task<base::Result<std::string>> generate_summary(std::shared_ptr<llm::CompletionModel> model,
                                                          std::string_view previous_summary,
                                                          std::span<const session::SessionMessage> summarised,
                                                          base::Nanos limit) {
  kLog.debug("generate_summary: sending completion request",
             {{"message_count", summarised.size()}, {"previous_summary_len", previous_summary.size()}});
  std::string prompt = build_compaction_prompt(previous_summary, "", summarised);
  auto summary = co_await complete_summary(std::move(model), std::move(prompt), limit);
  if (!summary) co_return summary;
  if (auto note = open_checklist_note(summarised)) *summary += *note;
  co_return summary;
}

// Sends the summary together with the id and creation time of its last covered row, which mark
// where the kept messages begin.
runtime::Task<base::Result<void>> persist_summary(const manager::WorkspaceManagerClient& client,
                                                  const std::string& session_id, const std::string& summary,
                                                  const session::SessionMessage& boundary) {
  proto::UpdateSessionSummaryRequest request;
  request.set_session_id(session_id);
  request.set_summary(summary);
  request.set_summary_after_message_id(boundary.id);
  request.set_summary_after_message_created_at(boundary.created_at);
  auto stored = co_await client.update_session_summary(std::move(request));
  if (!stored) {
    kLog.debug("persist_summary: rpc failed", {{"error", stored.error().display()}, {"session_id", session_id}});
    co_return base::fail("update_session_summary rpc failed: " + stored.error().to_string());
  }
  co_return base::Result<void>{};
}

// Writes the skill names again as new rows, since the summary prompt leaves skill rows out and
// would lose them. Names from the history come first, then the run's own that are not yet listed.
// With "pdf" in the history and run markers " pdf ", "marketing/seo" and "  ", the rows written
// are "pdf" and "marketing/seo".
runtime::Task<void> repersist_skill_markers(const manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                            const std::vector<session::SessionMessage>& reloaded,
                                            const std::vector<std::string>& run_markers) {
  std::vector<std::string> names = agent::history::unique_skill_marker_names(reloaded);
  for (const std::string& marker : run_markers) {
    const std::string_view name = base::trim(marker);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    // The blank check above covers just the run's markers; this one also covers names that came
    // from the history.
    if (base::trim(name).empty()) continue;
    proto::CreateAssistantMessageRequest request;
    request.set_session_id(turn.session_id);
    request.set_content(name);
    request.set_parent_message_id(turn.assistant_id);
    request.set_role("skill");
    auto created = co_await client.create_assistant_message(std::move(request));
    // One failed marker does not stop the rest, and the stored summary stands.
    if (!created) {
      kLog.warn("failed to re-persist skill marker after compaction",
                {{"skill", name}, {"session_id", turn.session_id}, {"error", created.error().display()}});
    }
  }
}

}  // namespace

std::optional<size_t> pick_boundary(std::span<const session::SessionMessage> messages, uint64_t budget) {
  if (messages.empty()) return std::nullopt;
  const size_t last = messages.size() - 1;
  // The size serves as "no user row found", as no valid index can equal it.
  size_t user = messages.size();
  // Testing before decrementing lets the unsigned index reach 0 without wrapping round.
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == MessageRole::User) {
      user = i;
      break;
    }
  }
  // With the user row at index 0 nothing precedes the turn, and `user - 1` below would wrap.
  if (user == messages.size() || user == 0) return last;
  uint64_t tail = 0;
  for (size_t i = user; i < messages.size(); ++i) tail = base::saturating_add(tail, messages[i].estimated_tokens);
  // The comparison is strict: with a budget of 100000 a turn of 19999 tokens is kept apart, while
  // one of 20000 is summarised too. A budget of 0 gives a limit of 0, which no sum is below, so
  // the last row is chosen.
  if (tail < scaled(budget, 20, 100)) return user - 1;
  return last;
}

std::string build_compaction_prompt(std::string_view previous_summary, std::string_view instructions,
                                    std::span<const session::SessionMessage> messages) {
  using agent::history::compaction_transcript_line;
  using agent::history::truncate_tool_result;
  std::string transcript;
  for (const auto& m : messages) {
    switch (m.role) {
      case MessageRole::User: transcript += compaction_transcript_line("user", m.content) + "\n"; break;
      case MessageRole::Assistant: transcript += compaction_transcript_line("assistant", m.content) + "\n"; break;
      case MessageRole::ToolCall:
        // A row that does not parse is left out of the transcript rather than failing the whole
        // prompt.
        if (auto call = agent::history::PersistedToolCall::parse(m.content)) {
          transcript += "tool_call: " + call->tool_name + "(" +
                        truncate_tool_result(compact_arguments(call->arguments), kTranscriptToolLimit) + ")\n";
        }
        break;
      case MessageRole::ToolResult:
        if (auto result = agent::history::parse_persisted_tool_result(m.content)) {
          transcript += "tool_result: " + truncate_tool_result(result->output, kTranscriptToolLimit) + "\n";
        }
        break;
      case MessageRole::System:
      case MessageRole::Skill: break;
    }
  }
  return agent::history::summary_prompt(previous_summary, instructions, transcript);
}

// Walks from the newest row back and stops at the first checklist call that parses. Broken rows
// and calls to other tools are passed over.
std::optional<std::string> open_checklist_note(std::span<const session::SessionMessage> messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != MessageRole::ToolCall) continue;
    auto call = agent::history::PersistedToolCall::parse(messages[i].content);
    if (!call || !agent::history::is_checklist_call(call->tool_name)) continue;
    auto checklist = agent::history::open_todo_checklist(call->arguments);
    // A newest checklist with nothing open ends the search, because an older list would bring back
    // items since finished.
    if (!checklist) return std::nullopt;
    return agent::history::checklist_note(*checklist);
  }
  return std::nullopt;
}

CompletionModelBuilder litellm_model_builder() {
  return
      [](const std::string& model_name, const std::string& tag) -> base::Result<std::shared_ptr<llm::CompletionModel>> {
        TRY_ASSIGN(auto client, llm::build_litellm_completions_client(tag));
        return llm::chat_model(client, model_name);
      };
}

// `input` is held by value in the coroutine frame, but its `turn` and `skills` are references, as
// are `client` and `build_model`. What they refer to must outlive the task.
runtime::Task<CompactionOutcome> compact_between_runs(const manager::WorkspaceManagerClient& client,
                                                      const CompletionModelBuilder& build_model,
                                                      CompactionInput input) {
  const SessionTurn& turn = input.turn;
  const config::ModelCompaction& settings = input.settings;
  CompactionOutcome outcome;
  // This comes before every gate, so the user message is closed even when compaction is off or not
  // needed.
  outcome.user_message_done = co_await mark_user_message_done(client, turn);

  // A window of 0 would make the threshold 0, and any history with tokens would then be compacted.
  if (!settings.compaction_enabled || settings.context_window == 0) co_return outcome;
  const uint64_t threshold = scaled(settings.context_window, settings.threshold_pct, 100);
  // Dividing by 200 halves the threshold: a window of 128000 at 80 % gives 102400 and 51200.
  const uint64_t half_threshold = scaled(settings.context_window, settings.threshold_pct, 200);
  // A count of 0 is treated as unknown and does not skip. From half the threshold upwards the
  // reload goes ahead, and the estimate below decides.
  if (input.provider_context_tokens > 0 && input.provider_context_tokens < half_threshold) {
    kLog.debug("compaction not needed (provider count well under threshold); skipping",
               {{"session_id", turn.session_id},
                {"last_context_tokens", input.provider_context_tokens},
                {"threshold", threshold}});
    co_return outcome;
  }

  auto reply = co_await client.get_session_messages(turn.session_id);
  if (!reply) {
    kLog.warn("failed to reload session messages for compaction",
              {{"session_id", turn.session_id}, {"error", reply.error().display()}});
    co_return outcome;
  }
  // The copy keeps the session's other fields for the estimate while its messages are replaced by
  // the reloaded ones; `turn` itself stays untouched.
  session::Session copy = turn.session;
  copy.messages = parse_manager_messages(reply->messages());
  const std::vector<session::SessionMessage>& reloaded = copy.messages;

  uint64_t tokens = agent::history::estimate_model_facing_tokens(copy, input.skills, input.skills_dir);
  if (input.transcript) {
    // Taking the larger figure means the run's transcript can trigger compaction but never prevent
    // it.
    tokens = std::max(tokens, agent::history::estimate_transcript_tokens(copy, *input.transcript));
  }
  // An estimate equal to the threshold does not compact. The empty check also guarantees that
  // pick_boundary returns a value, which is dereferenced below without a test.
  if (reloaded.empty() || tokens <= threshold) {
    kLog.debug("compaction not needed; skipping", {{"session_id", turn.session_id}, {"tokens", tokens}});
    co_return outcome;
  }

  const std::string previous_summary = turn.session.compacted_context().value_or("");
  const bool run_session = turn.session.session_kind && base::trim(*turn.session.session_kind) == "run";
  // A budget of 0 makes pick_boundary return the last row, so a "run" session keeps no tail.
  const uint64_t budget = run_session ? 0 : settings.context_window;
  const size_t boundary = *pick_boundary(reloaded, budget);
  const session::SessionMessage& boundary_message = reloaded[boundary];
  kLog.info("compaction triggered; generating summary", {{"session_id", turn.session_id},
                                                         {"tokens", tokens},
                                                         {"message_count", reloaded.size()},
                                                         {"context_window", settings.context_window},
                                                         {"threshold_pct", settings.threshold_pct}});

  const std::string model_name = co_await resolve_summary_model_name(client);
  auto model = build_model(model_name, std::string(agent::history::kSummaryTag));
  if (!model) {
    kLog.warn("failed to build summary completion model; skipping compaction",
              {{"session_id", turn.session_id}, {"summary_model", model_name}, {"error", model.error().display()}});
    co_return outcome;
  }

  // The boundary is an index that is itself covered, hence the + 1: boundary 2 of five rows
  // summarises three and keeps two.
  auto summary = co_await generate_summary(std::move(*model), previous_summary, std::span(reloaded).first(boundary + 1),
                                           input.summary_time_limit);
  if (!summary) {
    kLog.warn("summary LLM call failed; leaving chat_sessions unchanged",
              {{"session_id", turn.session_id}, {"error", summary.error().display()}});
    co_return outcome;
  }

  // The store comes before the markers, so a failed store leaves no extra skill rows behind.
  auto stored = co_await persist_summary(client, turn.session_id, *summary, boundary_message);
  if (!stored) {
    kLog.warn("UpdateSessionSummary rpc failed; leaving chat_sessions unchanged",
              {{"session_id", turn.session_id},
               {"boundary_message_id", boundary_message.id},
               {"error", stored.error().display()}});
    co_return outcome;
  }

  co_await repersist_skill_markers(client, turn, reloaded, input.skill_markers);
  kLog.info("compaction persisted", {{"session_id", turn.session_id},
                                     {"boundary_message_id", boundary_message.id},
                                     {"summary_len", summary->size()},
                                     {"message_count", reloaded.size()},
                                     {"kept_messages", reloaded.size() - boundary - 1}});
  outcome.compacted = true;
  co_return outcome;
}

runtime::Task<bool> maybe_compact(const manager::WorkspaceManagerClient& client,
                                  const CompletionModelBuilder& build_model, CompactionInput input) {
  co_return (co_await compact_between_runs(client, build_model, std::move(input))).compacted;
}

}  // namespace runner::compaction
