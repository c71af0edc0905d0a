/*
 * Finds the paused call in a session's stored rows and later writes the real result over its
 * placeholder. paused_tool_call_id yields the id, the name lookup and complete_paused_tool_result
 * then take that id, and the rows are matched by it. Both lookups walk back from the newest row
 * within a fixed window, whereas completion scans the full history from the oldest row.
 */
#include "agent/resume/resume.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "agent/checkpoint.h"
#include "agent/history/persisted.h"
#include "project_fs/workspace_root.h"
#include "telemetry/log.h"

namespace agent::resume {
namespace {

const telemetry::Logger log{"agent::resume"};

using session::MessageRole;

// Newest first over the last kResumeWindow rows.
template <class F>
void for_each_recent(const session::Session& session, F&& visit) {
  const auto& rows = session.messages;
  const size_t window = std::min(rows.size(), kResumeWindow);
  // Index 0 is the newest row, and a visitor returns false to stop the walk.
  for (size_t i = 0; i < window; ++i) {
    if (!visit(rows[rows.size() - 1 - i])) return;
  }
}

// Replaces removed by added in a running total without wrapping. With total 1, removed 100 and
// added 5, less is 0 and the result 5; a sum past the maximum stays at the maximum.
uint64_t saturating_move(uint64_t total, uint64_t removed, uint64_t added) {
  const uint64_t less = total > removed ? total - removed : 0;
  const uint64_t room = std::numeric_limits<uint64_t>::max() - less;
  return added > room ? std::numeric_limits<uint64_t>::max() : less + added;
}

}  // namespace

std::optional<std::string> paused_tool_call_id(const session::Session& session) {
  std::optional<std::string> found;
  for_each_recent(session, [&](const session::SessionMessage& row) {
    if (row.role == MessageRole::User) return false;
    if (row.role != MessageRole::ToolResult) return true;
    auto result = history::PersistedToolResult::parse(row.content);
    // An unreadable row decides nothing, so the search goes on to older rows.
    if (!result) return true;
    if (result->status == "paused") found = std::move(result->tool_call_id);
    // The newest readable result settles the matter, paused or not, so an older pause is never
    // reported.
    return false;
  });
  return found;
}

std::optional<std::string> paused_tool_name_at(const std::filesystem::path& workspace_root,
                                               const session::Session& session, std::string_view tool_call_id) {
  // An unreadable checkpoint counts as absent: the history still knows the call.
  auto loaded = checkpoint::load_checkpoint_at(workspace_root, session.key);
  if (loaded && loaded->has_value()) {
    const checkpoint::PauseCheckpoint& cp = **loaded;
    // The checkpoint may belong to another call of this session, so its kind counts only when the
    // ids agree.
    if (cp.tool_call_id == tool_call_id && !cp.kind.empty()) return cp.kind;
  }
  std::optional<std::string> found;
  for_each_recent(session, [&](const session::SessionMessage& row) {
    if (row.role != MessageRole::ToolCall) return true;
    auto call = history::PersistedToolCall::parse(row.content);
    if (!call || call->tool_call_id != tool_call_id) return true;
    found = std::move(call->tool_name);
    return false;
  });
  return found;
}

std::optional<std::string> paused_tool_name(const session::Session& session, std::string_view tool_call_id) {
  return paused_tool_name_at(project_fs::default_workspace_root(), session, tool_call_id);
}

void complete_paused_tool_result(session::Session& session, std::string_view tool_call_id, std::string output) {
  for (session::SessionMessage& row : session.messages) {
    if (row.role != MessageRole::ToolResult) continue;
    auto result = history::PersistedToolResult::parse(row.content);
    if (!result || result->tool_call_id != tool_call_id) continue;
    result->status = "completed";
    result->output = std::move(output);
    row.content = result->serialize();
    // Read before the next line overwrites it, since the total must give up the old count.
    const uint64_t old_tokens = row.estimated_tokens;
    row.estimated_tokens = session::Session::estimate_tokens(row.content);
    session.total_estimated_tokens = saturating_move(session.total_estimated_tokens, old_tokens, row.estimated_tokens);
    return;
  }
  log.warn("complete_paused_tool_result: no matching tool_result row; leaving placeholder in place",
           {{"tool_call_id", std::string(tool_call_id)}});
}

}  // namespace agent::resume
