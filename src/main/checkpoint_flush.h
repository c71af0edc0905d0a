// The shutdown flush of pause checkpoints: when the host closes standard
// input, every pause checkpoint on disk that the manager has not stored yet
// becomes a cold pause there (the paused tool call, its "awaiting approval"
// result, and the assistant message set to "paused"), so the turn survives
// the process. A checkpoint whose rows all went through is marked persisted,
// so a later exit does not send them again.
//
// Runs on the event loop, after the control loop has stopped reading. Never
// fails: each failure is logged and the flush goes on.
#pragma once

#include <filesystem>

#include "manager/client.h"
#include "runtime/task.h"

namespace stdin_agent {

// Flushes the open checkpoints under the default workspace root.
runtime::Task<void> flush_open_checkpoints_on_shutdown(manager::WorkspaceManagerClient client);

// The same under `root`.
runtime::Task<void> flush_open_checkpoints_at(manager::WorkspaceManagerClient client, std::filesystem::path root);

}  // namespace stdin_agent
