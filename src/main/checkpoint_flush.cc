#include "main/checkpoint_flush.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/checkpoint.h"
#include "agent/tools/frame/card_pause.h"
#include "agent/tools/frame/tool_traits.h"
#include "base/error.h"
#include "base/json.h"
#include "project_fs/workspace_root.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace stdin_agent {
namespace {

namespace checkpoint = agent::checkpoint;

const telemetry::Logger log{"agent::checkpoint_flush"};

// A checkpoint's kind is the name of the tool that paused ("ask", "run_tool",
// "computer"); the manager knows a paused call by the name its traits row
// gives, "ask" for any other.
std::string tool_name_for(const std::string& kind) {
  const std::string_view paused_as = agent::tools::traits_of(kind).paused_as;
  return std::string(paused_as.empty() ? agent::tools::kCheckpointKindAsk : paused_as);
}

proto::CreateAssistantMessageRequest row_request(const checkpoint::PauseCheckpoint& cp, const base::Json& content,
                                                 std::string_view role) {
  proto::CreateAssistantMessageRequest request;
  request.set_session_id(cp.session_id);
  request.set_content(base::to_compact(content));
  request.set_parent_message_id(cp.assistant_message_id);
  request.set_role(std::string(role));
  return request;
}

// Runs may still be alive while the flush goes on, and one may pause anew
// and replace the file: only the pause that was sent is marked. False when
// the file no longer holds it.
base::Result<bool> mark_if_unchanged(const std::filesystem::path& root, const checkpoint::PauseCheckpoint& sent) {
  TRY_ASSIGN(auto on_disk, checkpoint::load_checkpoint_at(root, sent.session_id));
  if (!on_disk || on_disk->tool_call_id != sent.tool_call_id ||
      on_disk->assistant_message_id != sent.assistant_message_id) {
    return false;
  }
  TRY(checkpoint::mark_persisted_at(root, sent.session_id));
  return true;
}

// The paused call and its "awaiting approval" result; true when both were
// stored. No result row without its call row.
runtime::Task<bool> persist_rows(manager::WorkspaceManagerClient client, checkpoint::PauseCheckpoint cp) {
  base::Json call = base::Json::object();
  call["tool_call_id"] = cp.tool_call_id;
  call["tool_name"] = tool_name_for(cp.kind);
  call["arguments"] = base::Json::object();
  auto call_row = co_await client.create_assistant_message(row_request(cp, call, "tool_call"));
  if (!call_row) {
    log.warn(
        "shutdown: failed to persist tool_call for pause checkpoint",
        {{"error", call_row.error().to_string()}, {"session_id", cp.session_id}, {"tool_call_id", cp.tool_call_id}});
    co_return false;
  }
  base::Json result = base::Json::object();
  result["tool_call_id"] = cp.tool_call_id;
  result["status"] = "paused";
  result["output"] = "awaiting approval";
  auto result_row = co_await client.create_assistant_message(row_request(cp, result, "tool_result"));
  if (!result_row) {
    log.warn(
        "shutdown: failed to persist tool_result for pause checkpoint",
        {{"error", result_row.error().display()}, {"session_id", cp.session_id}, {"tool_call_id", cp.tool_call_id}});
    co_return false;
  }
  co_return true;
}

// The assistant message set to "paused", with the text produced before the
// pause; true when the manager took it.
runtime::Task<bool> finalize_paused(manager::WorkspaceManagerClient client, checkpoint::PauseCheckpoint cp) {
  proto::UpdateMessageStatusRequest paused;
  paused.set_session_id(cp.session_id);
  paused.set_message_id(cp.assistant_message_id);
  paused.set_status("paused");
  if (!cp.partial_text.empty()) paused.set_content(cp.partial_text);
  auto status = co_await client.update_message_status(std::move(paused));
  if (!status) {
    log.warn("shutdown: failed to finalize assistant as paused", {{"error", status.error().display()},
                                                                  {"session_id", cp.session_id},
                                                                  {"assistant_message_id", cp.assistant_message_id}});
    co_return false;
  }
  log.info("shutdown: flushed pause checkpoint to cold pause",
           {{"session_id", cp.session_id}, {"tool_call_id", cp.tool_call_id}});
  co_return true;
}

runtime::Task<void> mark_sent(std::filesystem::path root, checkpoint::PauseCheckpoint cp) {
  auto mark = [root, cp] { return mark_if_unchanged(root, cp); };
  base::Result<bool> marked = co_await runtime::on_blocking_pool(std::move(mark));
  if (!marked) {
    log.warn("shutdown: failed to mark pause checkpoint persisted",
             {{"error", marked.error().display()}, {"session_id", cp.session_id}});
  } else if (!*marked) {
    log.info("shutdown: pause checkpoint changed while it was flushed; leaving it open",
             {{"session_id", cp.session_id}, {"tool_call_id", cp.tool_call_id}});
  }
}

// Sends one checkpoint's rows and, when all of them were stored, marks its
// file under `root` persisted.
runtime::Task<void> flush_one_checkpoint(manager::WorkspaceManagerClient client, std::filesystem::path root,
                                         checkpoint::PauseCheckpoint cp) {
  if (cp.session_id.empty() || cp.assistant_message_id.empty() || cp.tool_call_id.empty()) {
    log.warn("shutdown: skipping incomplete pause checkpoint", {{"session_id", cp.session_id}});
  } else {
    const bool rows_stored = co_await persist_rows(client, cp);
    // The message is set paused even without its rows: the turn must not
    // look like it is still running.
    const bool finalized = co_await finalize_paused(client, cp);
    // Only a checkpoint whose every call went through is done with; one that
    // failed half-way is sent again by the next exit rather than lost.
    if (rows_stored && finalized) co_await mark_sent(std::move(root), std::move(cp));
  }
}

}  // namespace

runtime::Task<void> flush_open_checkpoints_at(manager::WorkspaceManagerClient client, std::filesystem::path root) {
  auto list = [root] { return checkpoint::list_checkpoints_at(root); };
  auto listed = co_await runtime::on_blocking_pool(std::move(list));
  if (!listed) {
    log.warn("shutdown: failed to list pause checkpoints", {{"error", listed.error().display()}});
    co_return;
  }
  std::vector<checkpoint::PauseCheckpoint> open;
  for (auto& cp : *listed) {
    if (!cp.persisted) open.push_back(std::move(cp));
  }
  if (open.empty()) co_return;
  log.info("shutdown: flushing open pause checkpoints to cold pause", {{"count", open.size()}});
  for (auto& cp : open) {
    co_await flush_one_checkpoint(client, root, std::move(cp));
  }
}

runtime::Task<void> flush_open_checkpoints_on_shutdown(manager::WorkspaceManagerClient client) {
  co_await flush_open_checkpoints_at(std::move(client), project_fs::default_workspace_root());
}

}  // namespace stdin_agent
