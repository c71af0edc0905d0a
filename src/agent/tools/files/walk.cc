/*
 * Walks a directory tree while honouring ignore files, either one item at a time in order or
 * through a visitor on several threads. As the tree walk reads each directory, the rules object
 * turns its ignore files into a node linked to the nearest node above, and that chain then decides
 * which entries are kept. The ordered walk yields the start itself first, then what the tree walk
 * finds below it, with errors as items of the stream. Entries carry descriptors rather than
 * relying on their path text, so metadata and opening refer to the directory that was listed.
 */
#include "agent/tools/files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "agent/tools/files/ignore.h"

namespace agent::tools::files {
namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The ignore files of one walked directory and of those above it.
struct IgnoreNode final : base::DirScope {
  std::string base;  // the directory's path below the start, "" for the start
  IgnoreRules ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude;
  // The nearest directory above that has rules of its own; directories without rules get no node,
  // so the chain skips them.
  std::shared_ptr<const IgnoreNode> parent;
};

std::optional<std::string> read_small_file(int dir, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with this name. The type is then checked on
  // the opened descriptor, so what is checked is what gets read.
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::UniqueFd owned(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::read_all(fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// .git/info/exclude, each component opened without following a link, so a
// .git that is a link leads nowhere.
std::optional<std::string> read_exclude(int dir) {
  const int git = ::openat(dir, ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (git < 0) return std::nullopt;
  base::UniqueFd git_fd(git);
  const int info = ::openat(git, "info", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (info < 0) return std::nullopt;
  base::UniqueFd info_fd(info);
  return read_small_file(info, "exclude");
}

// A .ignore rule decides over a .gitignore rule, which decides over the
// exclude file; within one kind the nearest directory's file decides.
bool is_ignored(const IgnoreNode* nearest, std::string_view relative, bool is_dir) {
  // The kind is the outer loop, so a .ignore rule at the start beats a .gitignore rule in the
  // entry's own directory.
  for (const auto kind : {&IgnoreNode::ignore, &IgnoreNode::gitignore, &IgnoreNode::exclude}) {
    for (const IgnoreNode* node = nearest; node != nullptr; node = node->parent.get()) {
      const IgnoreRules& rules = node->*kind;
      if (rules.empty()) continue;
      std::string_view below = relative;
      // Rules match paths relative to their own directory, and the 1 drops the slash: with base
      // "src/a", "src/a/b.txt" becomes "b.txt".
      if (!node->base.empty()) below.remove_prefix(node->base.size() + 1);
      const IgnoreMatch m = rules.match(below, is_dir);
      // The first match of either sort ends the search, so a rule that re-includes an entry
      // shields it from farther directories and weaker kinds.
      if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
  }
  return false;
}

// The walker's rules: each directory's ignore files, read when its listing
// names them (a name that is not a regular file, or a .git that is not a
// directory, is not read), and the entry filter.
class GitignoreRules final : public base::TreeRules {
 public:
  std::shared_ptr<const base::DirScope> enter(int dir, std::string_view relative,
                                              std::span<const base::ListedName> entries,
                                              const std::shared_ptr<const base::DirScope>& parent) const override {
    std::optional<std::string> ignore, gitignore, exclude;
    for (const auto& e : entries) {
      const bool maybe_file = e.type == EntryType::File || e.type == EntryType::Unknown;
      if (e.name == ".ignore" && maybe_file) {
        ignore = read_small_file(dir, ".ignore");
      } else if (e.name == ".gitignore" && maybe_file) {
        gitignore = read_small_file(dir, ".gitignore");
      } else if (e.name == ".git" && (e.type == EntryType::Dir || e.type == EntryType::Unknown)) {
        exclude = read_exclude(dir);
      }
    }
    // Handing back the parent's scope lets a directory without rules share it, which keeps the
    // chain short for every lookup below.
    if (!ignore && !gitignore && !exclude) return parent;
    auto node = std::make_shared<IgnoreNode>();
    node->base = std::string(relative);
    if (ignore) node->ignore = IgnoreRules::parse(*ignore);
    if (gitignore) node->gitignore = IgnoreRules::parse(*gitignore);
    if (exclude) node->exclude = IgnoreRules::parse(*exclude);
    if (node->ignore.empty() && node->gitignore.empty() && node->exclude.empty()) return parent;
    // The cast holds because the scopes made here are all IgnoreNodes; the shared pointer keeps
    // the nodes above alive as long as any node below needs them.
    node->parent = std::static_pointer_cast<const IgnoreNode>(parent);
    return node;
  }

  bool keep(const base::DirScope* scope, std::string_view relative, const base::ListedName& entry) const override {
    const bool is_dir = entry.type == EntryType::Dir;
    // Decided before any rule is consulted, so no ignore file can bring these directories back. A
    // plain file named "target" still goes by the rules.
    if (is_dir && (entry.name == "node_modules" || entry.name == "target")) return false;
    return scope == nullptr || !is_ignored(static_cast<const IgnoreNode*>(scope), relative, is_dir);
  }
};

// Threads that read directories ahead of an ordered walk's caller.
size_t walk_threads() {
  constexpr size_t kMostWalkThreads = 8;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // One core is left for the caller: 4 cores give 3 threads, 64 give 7, and 1 or an unknown count
  // (reported as 0) gives none.
  return std::min(cores, kMostWalkThreads) - 1;
}

std::string joined(const std::string& root, std::string_view relative) {
  if (relative.empty()) return root;
  if (root.empty()) return std::string(relative);
  std::string out;
  out.reserve(root.size() + 1 + relative.size());
  out = root;
  // A root that already ends in a slash gets no second one: "/" and "etc" give "/etc".
  if (out.back() != '/') out += '/';
  out += relative;
  return out;
}

}  // namespace

// Trailing slashes are dropped first, so "src/lib/" gives "lib"; a path of just "/" gives an empty
// name.
std::string_view WalkEntry::file_name() const {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

base::FdResult<struct ::stat> WalkEntry::metadata() const {
  struct ::stat st {};
  const int rc = self_fd >= 0 ? ::fstat(self_fd, &st) : ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return std::unexpected(last_error());
  return st;
}

base::FdResult<base::UniqueFd> WalkEntry::open(int flags) const {
  int fd;
  if (self_fd >= 0) {
    // Reopens the very inode the walk started on.
    const std::string proc = "/proc/self/fd/" + std::to_string(self_fd);
    // The /proc entry is itself a link, so O_NOFOLLOW must stay out here, unlike in the branch
    // below.
    fd = ::open(proc.c_str(), flags | O_CLOEXEC);
  } else {
    fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(last_error());
  return base::UniqueFd(fd);
}

struct Walk::State {
  std::string root;
  std::optional<size_t> max_depth;
  // The start, opened (O_PATH) or the error of opening it.
  base::FdResult<base::UniqueFd> start = std::unexpected(std::error_code());
  bool started = false;
  // Set when the start is a directory that could not be opened for listing; handed out once, by
  // the call after the one that yields the start.
  std::optional<std::error_code> start_error;
  std::optional<base::OrderedTreeWalk> below;

  // Depth 0 is the start, so a max_depth of 0 yields the start alone and 1 adds its direct
  // entries.
  bool may_descend(size_t depth) const { return !max_depth || depth < *max_depth; }

  std::optional<WalkItem> begin() {
    started = true;
    if (!start) return WalkError{root, start.error()};
    struct ::stat st {};
    if (::fstat(start->get(), &st) != 0) return WalkError{root, last_error()};
    WalkEntry entry;
    entry.path = root;
    entry.depth = 0;
    entry.type = base::entry_type_of(st.st_mode);
    // Borrowed from this state, which keeps ownership: the start entry can be opened or examined
    // only while the walk is alive.
    entry.self_fd = start->get();
    if (S_ISDIR(st.st_mode) && may_descend(0)) {
      // An O_PATH descriptor cannot be listed, so "." is opened through it to get a readable one
      // for the same directory, even if the path has since been renamed.
      const int fd = ::openat(start->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        start_error = last_error();
      } else {
        below.emplace(base::UniqueFd(fd), std::make_shared<GitignoreRules>(),
                      base::TreeWalkOptions{max_depth, walk_threads()});
      }
    }
    return entry;
  }

  std::optional<WalkItem> next() {
    if (!started) return begin();
    if (start_error) {
      const auto ec = *start_error;
      start_error.reset();
      return WalkError{root, ec};
    }
    if (!below) return std::nullopt;
    const base::OrderedTreeWalk::Item* item = below->next();
    if (item == nullptr) {
      // Dropping the finished tree walk makes every later call return nullopt too.
      below.reset();
      return std::nullopt;
    }
    // An error below the start does not end the walk; the following call goes on with the next
    // item.
    if (item->error != 0)
      return WalkError{joined(root, item->relative), std::error_code(item->error, std::generic_category())};
    WalkEntry entry;
    entry.path = joined(root, item->relative);
    entry.depth = item->depth;
    entry.type = item->type;
    entry.dir_fd = item->dir->get();
    entry.name = std::string(item->name);
    // Shares ownership of the directory, so dir_fd stays usable after the walk moves on for as
    // long as a copy of the entry is held.
    entry.dir = item->dir;
    return entry;
  }
};

Walk::Walk(std::unique_ptr<State> state) : state_(std::move(state)) {}
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;
Walk::~Walk() = default;

std::optional<WalkItem> Walk::next() { return state_->next(); }

Walk gitignore_walker(std::string root, std::optional<size_t> max_depth) {
  auto state = std::make_unique<Walk::State>();
  // Opened without O_NOFOLLOW, so a root that is a link is walked at its target. A failure is
  // stored and comes out as the first item.
  const int fd = ::open(root.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    state->start = base::UniqueFd(fd);
  } else {
    state->start = std::unexpected(last_error());
  }
  state->root = std::move(root);
  state->max_depth = max_depth;
  return Walk(std::move(state));
}

Walk gitignore_walker_beneath(const base::BeneathRoot& beneath, const std::filesystem::path& relative, std::string root,
                              std::optional<size_t> max_depth) {
  auto state = std::make_unique<Walk::State>();
  state->start = beneath.open_at(relative, O_PATH);
  state->root = std::move(root);
  state->max_depth = max_depth;
  return Walk(std::move(state));
}

re2::RE2::Options pattern_options() {
  re2::RE2::Options options(re2::RE2::Quiet);
  options.set_max_mem(kPatternMemory);
  return options;
}

std::string pattern_error(const re2::RE2& regex) {
  if (regex.error_code() == re2::RE2::ErrorPatternTooLarge) {
    // The shift turns bytes into MiB: 8 << 20 bytes prints as 8.
    return "the pattern is too large: it needs more than " + std::to_string(kPatternMemory >> 20) +
           " MiB to compile. Use a shorter pattern, with smaller repetition counts.";
  }
  return regex.error();
}

// Unlike walk_threads this has no upper cap: 64 cores give 63 threads, and 1 gives none, leaving
// the work to the caller's thread.
size_t tree_threads() { return std::max(1u, std::thread::hardware_concurrency()) - 1; }

bool visit_below(int start, base::TreeVisitor& visitor, const base::TreeCutoff* cutoff) {
  const int fd = ::openat(start, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const GitignoreRules rules;
  // No depth limit: the whole tree below the start is visited.
  base::TreeWalkOptions options{std::nullopt, tree_threads()};
  // The searches open and close a file for every one they read: in one
  // shared descriptor table, every thread would queue on its lock. Their
  // rules and visitors use only the descriptors the walk hands them.
  options.private_descriptors = true;
  base::visit_tree(base::UniqueFd(fd), rules, visitor, options, cutoff);
  return true;
}

}  // namespace agent::tools::files
