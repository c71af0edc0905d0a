// The name of the directory in which the system keeps its own state, beside
// a project's files, in the workspace root and in the user's home. Named
// here, at the bottom, because the command jail needs it as much as the
// project filesystem does; the layout inside it is project_fs/layout.h.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kNivraDir = ".nivra";
// The workspace root's place below the home's `.nivra`, when the environment
// names none (workspace_root.h).
inline constexpr std::string_view kWorkspaceInHome = "workspace";

}  // namespace base
