// The pause checkpoints of the card tools, kept as the checkpoint files
// under a workspace root (one per session, checkpoint.h). Writes and removals
// run on the blocking pool; the object is shared by the tools of a run and
// holds only its root.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/tools/frame/card_pause.h"

namespace agent::checkpoint {

class WorkspaceCheckpoints final : public tools::PauseCheckpoints {
 public:
  explicit WorkspaceCheckpoints(std::filesystem::path root) : root_(std::move(root)) {}

  runtime::Task<base::Result<void>> write(tools::PausedCall call) override;
  runtime::Task<void> clear(std::string session_id) override;

 private:
  std::filesystem::path root_;
};

// The store under the default workspace root.
std::shared_ptr<tools::PauseCheckpoints> workspace_checkpoints();

}  // namespace agent::checkpoint
