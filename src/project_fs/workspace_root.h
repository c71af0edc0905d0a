// The workspace root: the directory under which every project's main
// directory, the pause checkpoints and the scratch roots live.
//
// Read anew from the environment at each call (a service that must not move
// keeps its own copy). Safe from any thread as long as nobody changes the
// environment at the same time.
#pragma once

#include <filesystem>

namespace project_fs {

// WORKSPACE_ROOT when it is set, valid UTF-8 and not blank (used as set,
// blanks included); else <home>/.nivra/workspace; else the fixed fallback
// "/home/nivra/workspace". Never empty, never fails.
std::filesystem::path default_workspace_root();

}  // namespace project_fs
