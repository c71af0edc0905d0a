// Compaction between runs: when a finished run leaves the session's history
// close to the model's context window, a summary model summarises its older
// part and the summary is stored with the workspace manager, so later runs
// see it in place of the messages it covers. Also the pure pieces: where the
// summary ends, its prompt, and the open-checklist note.
//
// maybe_compact runs on the task that drains the run; it awaits each RPC and
// the summary call in turn and never fails (every failure is logged and
// means "no summary"). The pure functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/history/summary.h"
#include "base/error.h"
#include "config/config.h"
#include "llm/completion_model.h"
#include "llm/message.h"
#include "manager/client.h"
#include "runner/session_turn.h"
#include "runtime/task.h"
#include "session/session.h"
#include "skills/skill.h"

namespace runner::compaction {

inline constexpr std::string_view kDefaultSummaryModel = "gpt-5-mini";
inline constexpr size_t kTranscriptToolLimit = 2000;  // bytes of a tool call's arguments or a result

// The last message the summary covers: the message before the current turn
// (the last user message and what follows) when that turn holds fewer tokens
// than 20 % of `budget` and something precedes it, else the last message.
// None for no messages.
std::optional<size_t> pick_boundary(std::span<const session::SessionMessage> messages, uint64_t budget);

// The summariser prompt over the user, assistant and tool rows of `messages`.
std::string build_compaction_prompt(std::string_view previous_summary, std::string_view instructions,
                                    std::span<const session::SessionMessage> messages);

// The checklist note of the latest todo call among the messages, when it still
// has open items.
std::optional<std::string> open_checklist_note(std::span<const session::SessionMessage> messages);

using agent::history::complete_summary;

// Builds the completion model `model_name` whose requests carry the proxy
// tag `tag`.
using CompletionModelBuilder = std::function<base::Result<std::shared_ptr<llm::CompletionModel>>(
    const std::string& model_name, const std::string& tag)>;

// The chat-completions model on the LiteLLM client of the tag.
CompletionModelBuilder litellm_model_builder();

struct CompactionInput {
  const SessionTurn& turn;
  config::ModelCompaction settings;
  const std::vector<skills::Skill>& skills;
  std::optional<std::filesystem::path> skills_dir;      // the skill cache root the history expands from
  std::vector<std::string> skill_markers;               // the run's skill-marker set, in order
  std::optional<std::vector<llm::Message>> transcript;  // the run's model-facing messages
  uint64_t provider_context_tokens = 0;                 // last turn's prompt tokens plus the run's output tokens
  base::Nanos summary_time_limit = agent::history::kSummaryTimeLimit;
};

// What the step between runs did.
struct CompactionOutcome {
  bool user_message_done = false;  // the turn's user message was marked "done"
  bool compacted = false;          // a new summary was stored
};

// Marks the turn's user message done, then compacts when the reloaded
// history's estimate is over the threshold.
runtime::Task<CompactionOutcome> compact_between_runs(const manager::WorkspaceManagerClient& client,
                                                      const CompletionModelBuilder& build_model, CompactionInput input);
// The same; true when a new summary was stored.
runtime::Task<bool> maybe_compact(const manager::WorkspaceManagerClient& client,
                                  const CompletionModelBuilder& build_model, CompactionInput input);

}  // namespace runner::compaction
