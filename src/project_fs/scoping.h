// Path scoping helpers over the workspace layout: whether an id can stand as
// one path component, and which project main directory a session root
// (<main>/.nivra/sessions/<id> or <main>/.nivra/worktrees/<id>) belongs to.
//
// Pure functions on path text; nothing touches the file system. Safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace project_fs::scoping {

// Not blank after trimming white space, not "." or "..", and free of "/",
// "\", NUL and other control bytes. The trimmed text is what callers join.
bool is_plain_path_segment(std::string_view text);

// The project main directory above a session root: the last component is a
// normal name, the one above it is "sessions" or "worktrees", the one above
// that ".nivra", and something non-empty lies above ".nivra". Any other
// shape gives nullopt.
std::optional<std::filesystem::path> project_main_from_session_root(const std::filesystem::path& root);

}  // namespace project_fs::scoping
