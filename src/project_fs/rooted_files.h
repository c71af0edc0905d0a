// File operations on a relative path beneath a directory that never follow
// a link out of it (base::BeneathRoot): the writes into main and into a
// session copy, whose paths come from the store or from a tree an agent
// shaped. Writes go to a temporary sibling of their own in the same
// directory (base::write_file_at), then are renamed into place.
//
// Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/beneath.h"
#include "base/error.h"

namespace project_fs {

// Writes `bytes` as `relative` beneath `root`, creating missing parents.
// Fails when a component is a link leading out, or names a non-directory.
// `mode` sets the permission bits of the new file.
base::Result<void> write_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                 std::string_view bytes, unsigned mode = 0644);

// The file's bytes; nullopt when it does not exist (or a component of its
// path is not a directory). A last component that is a link is refused.
base::Result<std::optional<std::string>> read_beneath(const std::filesystem::path& root,
                                                      const std::filesystem::path& relative);

// write_beneath and read_beneath for many files beneath one root: the root
// is opened once, and the directory of the last write stays open for the
// next one in it (the writes of a store pull go to a few directories, in
// order). Blocking; one thread at a time.
class BeneathFiles {
 public:
  // "open root '{}'" when the root cannot be opened.
  static base::Result<BeneathFiles> open(const std::filesystem::path& root);

  base::Result<std::optional<std::string>> read(const std::filesystem::path& relative) const;
  base::Result<void> write(const std::filesystem::path& relative, std::string_view bytes, unsigned mode = 0644);

 private:
  BeneathFiles(std::filesystem::path root, base::BeneathRoot beneath)
      : root_(std::move(root)), beneath_(std::move(beneath)) {}

  std::filesystem::path root_;
  base::BeneathRoot beneath_;
  std::filesystem::path dir_path_;  // relative; the directory `dir_` holds open
  base::UniqueFd dir_;
};

// Unlinks the file; a missing file is fine.
base::Result<void> remove_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// Removes the now-empty directories from `relative`'s parent up to (not
// including) the root; stops at the first that is not empty.
void prune_empty_parents(const std::filesystem::path& root, const std::filesystem::path& relative);

// The first proper prefix of `relative` that exists under `root` as
// something other than a directory (a file standing where a directory is
// needed); nullopt when every existing prefix is a directory.
std::optional<std::filesystem::path> blocking_prefix(const std::filesystem::path& root,
                                                     const std::filesystem::path& relative);

// Whether `root`/`relative` is a directory (links not followed).
bool is_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// Removes `target` with everything under it, only when it lies strictly
// below `parent`. A missing target is fine.
base::Result<void> remove_tree_below(const std::filesystem::path& parent, const std::filesystem::path& target);

// How many entries `dir` holds besides .git, .nivra and writes cut short
// (temporary siblings): what a user would call the project's files.
base::Result<size_t> count_visible_dir_entries(const std::filesystem::path& dir);

}  // namespace project_fs
