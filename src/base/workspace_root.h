// The workspace root: the directory under which every project's main
// directory, the pause checkpoints, the scratch roots and the command jail's
// private home live. Reckoned here, at the bottom, because what the jail may
// let commands write (jail_writable.h) is needed before the project
// filesystem exists: by the `.env` search at start-up.
//
// Read anew from the environment at each call (a service that must not move
// keeps its own copy). Safe from any thread as long as nobody changes the
// environment at the same time.
#pragma once

#include <filesystem>

namespace base {

// WORKSPACE_ROOT when it is set, valid UTF-8 and not blank (used as set,
// blanks included); else <home>/.nivra/workspace; else the fixed fallback
// "/home/nivra/workspace". Never empty, never fails.
std::filesystem::path default_workspace_root();

}  // namespace base
