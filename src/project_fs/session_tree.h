// A regular session's working copy of main: the first copy, and the refresh
// that carries main's changes into an existing copy while keeping what the
// session changed since its base map.
//
// Blocking; run on the blocking pool. The caller holds the project lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.h"
#include "project_fs/hash_map.h"
#include "project_fs/tree_hash.h"

namespace project_fs {

// Copies main (everything but its top-level .nivra; links, temporary
// siblings and names that are not portable are skipped) into a temporary
// sibling of `to` and renames it into place, so that a half copy never
// passes for a session. Fails when `to` exists already. Returns the copy's
// files as a tree hash of it lists them (hidden paths left out), with the
// hashes of the bytes copied: the session's baseline, made by the same walk
// as the copy, so that it never holds a file the session did not get (a
// directory of main moved away while the copy ran). `cache` gives main's
// last walk, whose unchanged files are not read for hashing, and then takes
// this one.
base::Result<std::shared_ptr<const TreeFiles>> copy_tree_excluding_sessions(const std::filesystem::path& from,
                                                                            const std::filesystem::path& to,
                                                                            TreeHashCache& cache);

// Makes the session mirror main except for paths the session changed since
// `base` (every path when `base` is nullopt is taken from main). Removals and
// type changes go first, then copies. Both roots must be directories.
// Returns the session's new base map, in its stored form.
base::Result<HashMapText> refresh_session_tree(const std::filesystem::path& main_dir,
                                               const std::filesystem::path& session_dir,
                                               const std::optional<HashMap>& base, TreeHashCache& cache);

}  // namespace project_fs
