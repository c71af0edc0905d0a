// Path scoping over the workspace layout: a path the model or the user wrote
// turned into a path under a run's root (or refused), the symbolic-link check
// of such a path, the text a path is shown under, whether an id can stand as
// one path component, and which project main directory a session root
// (<main>/.nivra/sessions/<id> or <main>/.nivra/worktrees/<id>) belongs to.
//
// Free functions without state; only ensure_within_root touches the file
// system (short walks up a tree, on the calling thread). Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace project_fs::scoping {

// The project main directory above a session root: the last component is a
// normal name, the one above it is "sessions" or "worktrees", the one above
// that ".nivra", and something non-empty lies above ".nivra". Any other
// shape gives nullopt.
std::optional<std::filesystem::path> project_main_from_session_root(const std::filesystem::path& root);

// The root joined with the written path made relative and normal. Refuses a
// blank path, a host path outside any project, a path into another session's
// directory of the project, and every ".." component. Touches no file.
base::Result<std::filesystem::path> normalize_scoped_path(const std::filesystem::path& root, std::string_view input);

// Fails when a symbolic link takes `target`, or its nearest existing
// ancestor, outside the canonical root, or when `target` is a dangling link.
// A root that cannot be resolved is nothing to check.
base::Result<void> ensure_within_root(const std::filesystem::path& root, const std::filesystem::path& target);

// The path below the root ("." for the root itself) when `path` is absolute
// and under it; any other path whole. Made valid UTF-8.
std::string to_scoped_display(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether an absolute path names a place on the host outside any project: the
// workspace (or /home/nivra/workspace), or a top-level host directory.
bool is_host_absolute(std::string_view path);

}  // namespace project_fs::scoping
