#include "git_project_fs/types.h"

namespace git_project_fs {

std::string_view ahead_state_text(AheadState state) { return state == AheadState::kKnown ? "known" : "unknown"; }

}  // namespace git_project_fs
