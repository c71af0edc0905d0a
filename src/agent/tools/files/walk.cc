#include "agent/tools/files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/tools/files/ignore.h"

namespace agent::tools::files {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The ignore files of one walked directory and of those above it.
struct IgnoreNode {
  std::string base;  // the directory's path below the start, "" for the start
  IgnoreRules ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude;
  std::shared_ptr<const IgnoreNode> parent;
};

std::optional<std::string> read_small_file(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

// Reads the directory's ignore files; the parent's node when it has none.
std::shared_ptr<const IgnoreNode> enter(int dir, std::string base, std::shared_ptr<const IgnoreNode> parent) {
  auto ignore = read_small_file(dir, ".ignore");
  auto gitignore = read_small_file(dir, ".gitignore");
  auto exclude = read_exclude(dir);
  if (!ignore && !gitignore && !exclude) return parent;
  auto node = std::make_shared<IgnoreNode>();
  node->base = std::move(base);
  if (ignore) node->ignore = IgnoreRules::parse(*ignore);
  if (gitignore) node->gitignore = IgnoreRules::parse(*gitignore);
  if (exclude) node->exclude = IgnoreRules::parse(*exclude);
  if (node->ignore.empty() && node->gitignore.empty() && node->exclude.empty()) return parent;
  node->parent = std::move(parent);
  return node;
}

// A .ignore rule decides over a .gitignore rule, which decides over the
// exclude file; within one kind the nearest directory's file decides.
bool is_ignored(const IgnoreNode* nearest, std::string_view relative, bool is_dir) {
  for (const auto kind : {&IgnoreNode::ignore, &IgnoreNode::gitignore, &IgnoreNode::exclude}) {
    for (const IgnoreNode* node = nearest; node != nullptr; node = node->parent.get()) {
      const IgnoreRules& rules = node->*kind;
      if (rules.empty()) continue;
      std::string_view below = relative;
      if (!node->base.empty()) below.remove_prefix(node->base.size() + 1);
      const IgnoreMatch m = rules.match(below, is_dir);
      if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
  }
  return false;
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Dir;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

std::string joined(const std::string& root, std::string_view relative) {
  if (relative.empty()) return root;
  if (root.empty()) return std::string(relative);
  std::string out = root;
  if (out.back() != '/') out += '/';
  out += relative;
  return out;
}

}  // namespace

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
    fd = ::open(proc.c_str(), flags | O_CLOEXEC);
  } else {
    fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(last_error());
  return base::UniqueFd(fd);
}

struct Walk::State {
  struct Frame {
    std::shared_ptr<base::UniqueFd> fd;
    DIR* dir = nullptr;
    std::string relative;  // below the start; "" for the start
    size_t depth = 0;
    std::shared_ptr<const IgnoreNode> ignores;
    ~Frame() {
      if (dir != nullptr) ::closedir(dir);
    }
    Frame() = default;
    Frame(Frame&& o) noexcept
        : fd(std::move(o.fd)), dir(std::exchange(o.dir, nullptr)), relative(std::move(o.relative)),
          depth(o.depth), ignores(std::move(o.ignores)) {}
  };

  std::string root;
  std::optional<size_t> max_depth;
  // The start, opened (O_PATH) or the error of opening it.
  base::FdResult<base::UniqueFd> start = std::unexpected(std::error_code());
  bool started = false;
  std::vector<Frame> frames;
  // A directory just yielded, entered on the next call.
  struct Pending {
    int parent_fd;
    std::string name;
    std::string relative;
    size_t depth;
    std::shared_ptr<const IgnoreNode> ignores;
  };
  std::optional<Pending> pending;
  bool start_is_dir = false;

  bool may_descend(size_t depth) const { return !max_depth || depth < *max_depth; }

  std::optional<WalkItem> begin() {
    started = true;
    if (!start) return WalkError{root, start.error()};
    struct ::stat st {};
    if (::fstat(start->get(), &st) != 0) return WalkError{root, last_error()};
    WalkEntry entry;
    entry.path = root;
    entry.depth = 0;
    entry.type = type_of(st.st_mode);
    entry.self_fd = start->get();
    if (S_ISDIR(st.st_mode) && may_descend(0)) {
      const int fd = ::openat(start->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        start_error = last_error();
      } else {
        Frame frame;
        frame.fd = std::make_shared<base::UniqueFd>(fd);
        frame.ignores = enter(fd, "", nullptr);
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        frame.dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (frame.dir == nullptr) {
          start_error = last_error();
          if (dup >= 0) ::close(dup);
        } else {
          frames.push_back(std::move(frame));
        }
      }
    }
    return entry;
  }

  std::optional<std::error_code> start_error;

  // Opens the pending directory; an error item when it cannot be read.
  std::optional<WalkItem> enter_pending() {
    Pending p = std::move(*pending);
    pending.reset();
    const int fd = ::openat(p.parent_fd, p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return WalkError{joined(root, p.relative), last_error()};
    Frame frame;
    frame.fd = std::make_shared<base::UniqueFd>(fd);
    frame.relative = p.relative;
    frame.depth = p.depth;
    frame.ignores = enter(fd, p.relative, std::move(p.ignores));
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    frame.dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (frame.dir == nullptr) {
      const auto ec = last_error();
      if (dup >= 0) ::close(dup);
      return WalkError{joined(root, p.relative), ec};
    }
    frames.push_back(std::move(frame));
    return std::nullopt;
  }

  std::optional<WalkItem> next() {
    if (!started) return begin();
    if (start_error) {
      const auto ec = *start_error;
      start_error.reset();
      return WalkError{root, ec};
    }
    if (pending) {
      if (auto error = enter_pending()) return error;
    }
    while (!frames.empty()) {
      Frame& top = frames.back();
      errno = 0;
      const dirent* d = ::readdir(top.dir);
      if (d == nullptr) {
        const int err = errno;
        std::string where = joined(root, top.relative);
        frames.pop_back();
        if (err != 0) return WalkError{std::move(where), std::error_code(err, std::generic_category())};
        continue;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      EntryType type = EntryType::Unknown;
      switch (d->d_type) {
        case DT_REG: type = EntryType::File; break;
        case DT_DIR: type = EntryType::Dir; break;
        case DT_LNK: type = EntryType::Link; break;
        case DT_UNKNOWN: break;
        default: type = EntryType::Other; break;
      }
      std::string relative = top.relative.empty() ? std::string(name) : top.relative + "/" + std::string(name);
      if (type == EntryType::Unknown) {
        struct ::stat st {};
        if (::fstatat(top.fd->get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return WalkError{joined(root, relative), last_error()};
        }
        type = type_of(st.st_mode);
      }
      const bool is_dir = type == EntryType::Dir;
      if (is_dir && (name == "node_modules" || name == "target")) continue;
      if (top.ignores && is_ignored(top.ignores.get(), relative, is_dir)) continue;
      WalkEntry entry;
      entry.path = joined(root, relative);
      entry.depth = top.depth + 1;
      entry.type = type;
      entry.dir_fd = top.fd->get();
      entry.dir = top.fd;
      entry.name = std::string(name);
      if (is_dir && may_descend(entry.depth)) {
        pending = Pending{top.fd->get(), entry.name, std::move(relative), entry.depth, top.ignores};
      }
      return entry;
    }
    return std::nullopt;
  }
};

Walk::Walk(std::unique_ptr<State> state) : state_(std::move(state)) {}
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;
Walk::~Walk() = default;

std::optional<WalkItem> Walk::next() { return state_->next(); }

Walk gitignore_walker(std::string root, std::optional<size_t> max_depth) {
  auto state = std::make_unique<Walk::State>();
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

Walk gitignore_walker_beneath(const base::BeneathRoot& beneath, const std::filesystem::path& relative,
                              std::string root, std::optional<size_t> max_depth) {
  auto state = std::make_unique<Walk::State>();
  state->start = beneath.open_at(relative, O_PATH);
  state->root = std::move(root);
  state->max_depth = max_depth;
  return Walk(std::move(state));
}

}  // namespace agent::tools::files
