/*
 * Saves and clears the checkpoint of a paused tool call under a workspace root, with the file work
 * moved to the blocking pool so the awaiting task's thread is not held up. A failed write goes
 * back to the caller, while a failed clear is only logged.
 */
#include "agent/pause_checkpoints.h"

#include <utility>

#include "agent/checkpoint.h"
#include "project_fs/workspace_root.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace agent::checkpoint {
namespace {
const telemetry::Logger log{"agent::checkpoint"};
}  // namespace

runtime::Task<base::Result<void>> WorkspaceCheckpoints::write(tools::PausedCall call) {
  PauseCheckpoint checkpoint;
  checkpoint.session_id = std::move(call.run.session_id);
  checkpoint.assistant_message_id = std::move(call.run.assistant_message_id);
  checkpoint.user_message_id = std::move(call.run.user_message_id);
  checkpoint.tool_call_id = std::move(call.tool_call_id);
  checkpoint.kind = std::move(call.kind);
  // The job owns copies of the root and the checkpoint and does not capture this, so it does not
  // depend on the object while it runs elsewhere.
  auto writing = runtime::on_blocking_pool([root = root_, checkpoint = std::move(checkpoint)]() -> base::Result<void> {
    auto written = write_checkpoint_at(root, checkpoint);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  });
  co_return co_await std::move(writing);
}

runtime::Task<void> WorkspaceCheckpoints::clear(std::string session_id) {
  auto clearing = runtime::on_blocking_pool(
      [root = root_, session_id = std::move(session_id)]() { return clear_checkpoint_at(root, session_id); });
  base::Result<void> cleared = co_await std::move(clearing);
  // The caller gets no error from clear(), so this debug line is the only trace of a failure.
  if (!cleared) log.debug("pause checkpoint not cleared", {{"error", cleared.error().to_string()}});
}

std::shared_ptr<tools::PauseCheckpoints> workspace_checkpoints() {
  return std::make_shared<WorkspaceCheckpoints>(project_fs::default_workspace_root());
}

}  // namespace agent::checkpoint
