// gitignore_walker: the one walk of the project tree that grep, find_files
// and list_dir share. Depth first (a directory right before its contents,
// each directory's entries in listing order); hidden entries are kept;
// .gitignore, .ignore and .git/info/exclude of every walked directory are
// honoured (read once, as the directory is read, and only those its listing
// shows); ignored directories and any directory named "node_modules" or
// "target" are never entered; links are yielded, never followed. The start
// path itself is never skipped.
//
// The walk is base's ordered tree walk: directories ahead of the caller are
// read on threads of the walk's own, and the items are exactly those of a
// single-threaded walk. Entries below the start are opened relative to their
// directory's descriptor with O_NOFOLLOW, so a link swapped in during the
// walk leads nowhere. Iterate a Walk on one thread (the blocking pool for
// grep and find_files).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "base/beneath.h"
#include "base/tree_walk.h"

namespace agent::tools::files {

using EntryType = base::EntryType;

struct WalkEntry {
  std::string path;  // the start path joined with the path below it
  size_t depth = 0;
  EntryType type = EntryType::Unknown;

  std::string_view file_name() const;
  // The entry's own metadata (a link is not followed).
  base::FdResult<struct ::stat> metadata() const;
  // Opens the entry itself (never through a link in its last component).
  base::FdResult<base::UniqueFd> open(int flags) const;

  // Where the entry lives: its directory's descriptor (valid until the walk
  // moves on) and its name there; the start entry holds its own descriptor.
  int dir_fd = -1;
  std::string name;
  int self_fd = -1;
  // The same directory, kept open for as long as this is held (to open the
  // entry later, on another thread); null for the start entry.
  std::shared_ptr<const base::UniqueFd> dir;
};

struct WalkError {
  std::string path;
  std::error_code code;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

class Walk {
 public:
  Walk(Walk&&) noexcept;
  Walk& operator=(Walk&&) noexcept;
  ~Walk();

  // The next item, or nullopt at the end.
  std::optional<WalkItem> next();

 private:
  friend Walk gitignore_walker(std::string root, std::optional<size_t> max_depth);
  friend Walk gitignore_walker_beneath(const base::BeneathRoot& beneath, const std::filesystem::path& relative,
                                       std::string root, std::optional<size_t> max_depth);
  struct State;
  explicit Walk(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The walk of `root` (a path text, opened as it stands).
Walk gitignore_walker(std::string root, std::optional<size_t> max_depth);

// The walk of `relative` beneath the root directory `beneath`, shown with
// the path text `root`; the start is opened beneath the root's descriptor.
Walk gitignore_walker_beneath(const base::BeneathRoot& beneath, const std::filesystem::path& relative, std::string root,
                              std::optional<size_t> max_depth);

// The entries below the open directory `start` (an O_PATH descriptor will
// do) that gitignore_walker would yield below it, visited on threads of the
// walk's own with their places in its order (base::visit_tree): what grep
// and find_files search. false when `start` cannot be opened as a directory.
bool visit_below(int start, base::TreeVisitor& visitor, const base::TreeCutoff* cutoff);

// Threads a walk of the whole tree reads and searches with besides the
// caller's.
size_t tree_threads();

// The memory one pattern from the model may compile into and match with; a
// search shares the one compiled pattern between its walk threads, so this
// bounds the whole search.
inline constexpr int64_t kPatternMemory = 8 << 20;

// Quiet, and bounded by kPatternMemory.
re2::RE2::Options pattern_options();
// A failed pattern's error, said plainly when it is its size.
std::string pattern_error(const re2::RE2& regex);

}  // namespace agent::tools::files
