#include "sandbox/os.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "base/file.h"
#include "base/jail_writable.h"
#include "base/nivra_dir.h"
#include "base/utf8.h"
#include "sandbox/env.h"
#include "sandbox/home_records.h"
#include "telemetry/log.h"

namespace sandbox::os {
namespace fs = std::filesystem;

namespace {

const telemetry::Logger log{"agent::sandbox::os"};

constexpr std::string_view kBaseProfile =
    "(version 1)\n"
    "(deny default)\n"
    "(allow process-exec)\n"
    "(allow process-fork)\n"
    "(allow process-info*)\n"
    "(allow signal)\n"
    "(allow sysctl-read)\n"
    "(allow mach-lookup)\n"
    "(allow mach-register)\n"
    "(allow ipc-posix*)\n"
    "(allow system-socket)\n"
    "(allow system-fcntl)\n"
    "(allow pseudo-tty)\n"
    "(allow file-read*)\n"
    "(allow file-ioctl)\n"
    "(allow network-outbound)\n"
    "(allow network-inbound)\n"
    "(allow file-write-data (require-all (path \"/dev/null\") (vnode-type CHARACTER-DEVICE)))\n"
    "(allow file-write* (subpath \"/tmp\") (subpath \"/private/tmp\") (subpath \"/dev\"))\n";

// One component of a path for ordering: the root sorts first, then "..",
// then plain names by their bytes ("." components and repeated or trailing
// separators do not count).
struct Component {
  int kind;  // 0 root, 1 parent, 2 name
  std::string_view text;
  auto operator<=>(const Component&) const = default;
};

std::vector<Component> components(const std::string& text) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') out.push_back({0, {}});
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    const std::string_view piece(text.data() + i, j - i);
    if (piece == "..") {
      out.push_back({1, piece});
    } else if (!piece.empty() && !(piece == "." && !out.empty())) {
      out.push_back({2, piece});
    }
    i = j + 1;
  }
  return out;
}

std::string path_text(const fs::path& p) { return base::make_valid_utf8(p.native()); }

enum class Kind { kMissing, kDirectory, kOther };

Kind kind_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Kind::kMissing;
  return S_ISDIR(st.st_mode) ? Kind::kDirectory : Kind::kOther;
}

bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

PathState state_of(const fs::path& p, bool follow, bool with_mtime) {
  struct stat st {};
  PathState out;
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return out;
  out.exists = true;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.type = st.st_mode & S_IFMT;
  if (with_mtime) out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return out;
}

// Records what a path is now; bwrap_arguments looks at nothing it does not
// record, so an invocation that still matches would be built the same.
void watch(BwrapInvocation& out, const fs::path& p, bool follow, bool with_mtime = false) {
  out.watched.push_back(WatchedPath{p, follow, with_mtime, state_of(p, follow, with_mtime)});
}

// Whether `p` lies at or below `dir`, by components.
bool is_below(const fs::path& dir, const fs::path& p) {
  const auto d = components(dir.native());
  const auto c = components(p.native());
  return c.size() >= d.size() && std::equal(d.begin(), d.end(), c.begin());
}

// Hides `p` (and, for a link, what it points at) from the command: an empty
// read-only directory over a directory, the null device over anything else.
void mask(BwrapInvocation& out, const fs::path& p) {
  watch(out, p, false);
  watch(out, p, true);
  auto& args = out.args;
  if (!exists_nofollow(p)) return;
  const fs::path target = canonicalize_for_sb(p);
  switch (kind_of(target)) {
    case Kind::kMissing: return;  // a dangling link shows nothing
    case Kind::kDirectory:
      args.insert(args.end(), {"--tmpfs", target.string(), "--remount-ro", target.string()});
      return;
    case Kind::kOther: args.insert(args.end(), {"--ro-bind", "/dev/null", target.string()}); return;
  }
}

// The folders commands run from: `~/.local/bin` and each folder of the
// children's search path, as they really are.
std::vector<fs::path> command_folders(const fs::path& home) {
  std::vector<fs::path> out{canonicalize_for_sb(home / ".local/bin")};
  const std::string search = env::child_search_path();
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    if (end > start) out.push_back(canonicalize_for_sb(search.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Masks the records of what the user typed or opened that the home holds
// beside the fixed entries. What a command may write (`bound`, when it lies
// below the home) is its own and left alone; a link whose target is a
// directory holding the home or a bound directory is not masked, since
// hiding it would hide the command's own roots.
void mask_home_records(BwrapInvocation& out, const fs::path& home, const std::vector<fs::path>& bound,
                       const std::vector<fs::path>& masked_files) {
  const fs::path real_home = canonicalize_for_sb(home);
  HomeScan scan;
  for (const auto& b : bound) {
    if (base::is_strictly_below(real_home, canonicalize_for_sb(b))) {
      scan.skipped.push_back(b);
      scan.kept.push_back(b);
    }
  }
  for (std::string_view entry : kProtectedHomeEntries) scan.skipped.push_back(home / entry);
  for (const auto& file : masked_files) scan.skipped.push_back(file);
  // The agent's own folder holds no record of the user's, but skills and
  // projects whose names may look like one.
  scan.skipped.push_back(home / base::kNivraDir);
  for (auto& dir : command_folders(home)) scan.kept.push_back(std::move(dir));
  const HomeRecords found = find_home_records(home, scan);
  // An entry coming or going in a listed directory changes what is masked.
  for (const auto& dir : found.listed) watch(out, dir, false, true);
  std::vector<fs::path> holders = bound;
  holders.push_back(real_home);
  for (const auto& record : found.records) {
    struct stat st {};
    if (::lstat(record.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const fs::path target = canonicalize_for_sb(record);
      const bool holds = std::any_of(holders.begin(), holders.end(),
                                     [&](const fs::path& h) { return is_below(target, canonicalize_for_sb(h)); });
      if (holds && kind_of(target) == Kind::kDirectory) {
        watch(out, record, false);
        watch(out, record, true);
        continue;
      }
    }
    mask(out, record);
  }
}

// What every jailed command gets first; the probe runs exactly this. Without
// the capability drop a command run as root could unmount the private /proc
// or remount `/` writable.
std::vector<std::string> base_arguments() {
  return {"--die-with-parent",
          "--unshare-pid",
          "--cap-drop",
          "ALL",
          "--ro-bind",
          "/",
          "/",
          "--dev",
          "/dev",
          "--proc",
          "/proc"};
}

// The same with the run's namespace joined instead of a new one made.
void base_arguments_in(const RunNamespace* ns, BwrapInvocation& out) {
  out.args = base_arguments();
  if (ns == nullptr) return;
  out.args.erase(std::find(out.args.begin(), out.args.end(), "--unshare-pid"));
  std::vector<std::string> join;
  ns->add_join(join, out.fds);
  out.args.insert(out.args.begin() + 1, join.begin(), join.end());
}

// A writable root opened for binding: its parent's links resolved (they lie
// outside what any command may write), its own name never followed.
struct BindSource {
  fs::path path;  // the parent's real path joined with the root's name
  std::shared_ptr<const base::UniqueFd> fd;
  bool directory = false;
};

// nullopt when the root does not exist; an error text when it is a link or
// cannot be opened.
base::Result<std::optional<BindSource>> open_bind_source(const fs::path& root) {
  fs::path p = root.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  if (p == p.root_path()) return base::fail("refusing to bind " + path_text(p) + " writable");
  const fs::path parent = canonicalize_for_sb(p.parent_path());
  const fs::path name = p.filename();
  base::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return base::fail("opening " + path_text(parent) + ": " + std::strerror(errno));
  }
  base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return base::fail("opening " + path_text(parent / name) + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::fail("checking " + path_text(parent / name) + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return base::fail("writable directory " + path_text(parent / name) + " is a symbolic link");
  }
  BindSource source;
  source.path = parent / name;
  source.directory = S_ISDIR(st.st_mode);
  source.fd = std::make_shared<const base::UniqueFd>(std::move(fd));
  return source;
}

// One bind of a jail at `path`: writable by descriptor, or read-only from
// `source` (the same path when empty).
struct Bind {
  fs::path path;
  std::shared_ptr<const base::UniqueFd> fd;  // null: read-only
  bool directory = true;
  fs::path source;
  // Bound even inside a writable bind: a mount point cannot be moved, so
  // what is bound below it stays where the jail put it.
  bool mount_point = false;
};

// What a git session's command may write with git: its own store, never
// main's repository, which stays read-only as a whole (so no object, ref,
// lock, HEAD or config of main can change, /tmp or not). At main's entry for
// the command's worktree it finds the store's entry (its HEAD and index;
// its commondir names the store), and in the store main's config, hooks and
// info read-only and its alternates (which reach main's objects) read-only;
// the store's objects folder is a mount point of its own, so the read-only
// alternates cannot be carried off by moving the folder and replaced.
// Without a store that is a plain directory nothing of git is writable.
// Entries are never taken through a link.
base::Result<void> add_git_binds(BwrapInvocation& out, const OsJail& jail, std::vector<Bind>& binds) {
  const fs::path git = canonicalize_for_sb(*jail.git_common_dir);
  watch(out, *jail.git_common_dir, false);
  watch(out, git, true);
  // Read-only even below a writable directory (a workspace under /tmp).
  if (kind_of(git) == Kind::kDirectory) binds.push_back(Bind{git, nullptr, true});
  if (!jail.git_store || !jail.own_worktree || !base::is_plain_segment(*jail.own_worktree)) return {};
  const fs::path main_entry = git / "worktrees" / *jail.own_worktree;
  watch(out, main_entry, false);
  if (kind_of(main_entry) != Kind::kDirectory) return {};
  watch(out, *jail.git_store, false);
  TRY_ASSIGN(std::optional<BindSource> store, open_bind_source(*jail.git_store));
  if (!store) return {};
  watch(out, store->path, false);
  if (!store->directory) return base::fail("git store " + path_text(store->path) + " is not a plain directory");
  auto root = base::BeneathRoot::open(store->path);
  if (!root) return base::fail("opening git store " + path_text(store->path) + ": " + root.error().message());
  const fs::path entry_rel = fs::path("worktrees") / *jail.own_worktree;
  auto entry = root->open_by_walk(entry_rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!entry) return base::fail("git store entry " + path_text(store->path / entry_rel) + " is not a plain directory");
  watch(out, store->path / entry_rel, false);
  binds.push_back(Bind{store->path, std::move(store->fd), true});
  binds.push_back(Bind{main_entry, std::make_shared<const base::UniqueFd>(std::move(*entry)), true});
  for (const char* shared : {"config", "hooks", "info"}) {
    const fs::path from = git / shared;
    const fs::path to = store->path / shared;
    watch(out, from, false);
    watch(out, to, false);
    if (exists_nofollow(from) && exists_nofollow(to))
      binds.push_back(Bind{to, nullptr, kind_of(to) == Kind::kDirectory, from});
  }
  auto objects = root->open_by_walk("objects", O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!objects)
    return base::fail("git store entry " + path_text(store->path / "objects") + " is not a plain directory");
  watch(out, store->path / "objects", false);
  Bind objects_bind{store->path / "objects", std::make_shared<const base::UniqueFd>(std::move(*objects)), true};
  objects_bind.mount_point = true;
  binds.push_back(std::move(objects_bind));
  const fs::path alternates = store->path / "objects/info";
  watch(out, alternates, false);
  if (kind_of(alternates) != Kind::kDirectory) {
    return base::fail("git store entry " + path_text(alternates) + " is not a plain directory");
  }
  binds.push_back(Bind{alternates, nullptr, true});
  return {};
}

std::optional<fs::path> find_bwrap() {
  const std::string path = base::utf8_env("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const fs::path candidate = fs::path(path.substr(start, end - start)) / "bwrap";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  if (::access("/usr/bin/bwrap", X_OK) == 0) return fs::path("/usr/bin/bwrap");
  return std::nullopt;
}

// How the jail's own bwrap runs: the short search path, and no
// parent-death shim, since bwrap ends with us by itself (--die-with-parent).
runtime::ChildSpec bwrap_spec(const std::vector<std::string>& argv) {
  runtime::ChildSpec spec;
  spec.argv = argv;
  spec.env_mode = runtime::ChildSpec::Env::kReplace;
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  spec.ends_with_parent = true;
  return spec;
}

// The reason of a failed start without the spawner's own prefix.
std::string start_failure(const base::Error& error, const std::string& program) {
  std::string text = error.to_string();
  const std::string prefix = "spawning " + program + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Runs `argv` to its end with stdin and stdout on the null device; its exit
// code, or -1 when it did not exit normally, and what it printed on stderr.
std::pair<int, std::string> run_sync(const std::vector<std::string>& argv) {
  runtime::ChildSpec spec = bwrap_spec(argv);
  spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
  auto child = runtime::spawn_blocking_child(spec);
  if (!child) return {-1, start_failure(child.error(), argv.front())};
  std::string err;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->stderr_pipe().get(), buf, sizeof buf);
    if (n > 0) {
      if (err.size() < 4096) err.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  const runtime::ExitStatus status = child->wait();
  return {status.exited() ? status.code : -1, std::string(base::trim(err))};
}

}  // namespace

std::string_view seatbelt_base_profile() { return kBaseProfile; }

bool path_less(const fs::path& a, const fs::path& b) { return components(a.native()) < components(b.native()); }

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

std::vector<fs::path> sorted_unique(std::vector<fs::path> paths) {
  std::erase_if(paths, [](const fs::path& p) { return p.empty(); });
  std::stable_sort(paths.begin(), paths.end(), path_less);
  paths.erase(std::unique(paths.begin(), paths.end(), same_path), paths.end());
  return paths;
}

std::vector<fs::path> OsJail::writable_roots() const {
  std::vector<fs::path> all = writable;
  if (git_common_dir) all.push_back(*git_common_dir);
  return sorted_unique(std::move(all));
}

fs::path canonicalize_for_sb(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::string sb_quote(const fs::path& p) {
  const std::string text = path_text(p);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string seatbelt_profile(const OsJail& jail, const std::vector<fs::path>& toolchain_writable,
                             const std::optional<fs::path>& home) {
  std::string profile(kBaseProfile);
  std::vector<fs::path> dirs = jail.writable_roots();
  dirs.insert(dirs.end(), toolchain_writable.begin(), toolchain_writable.end());
  for (const auto& dir : sorted_unique(std::move(dirs))) {
    profile += "(allow file-write* (subpath " + sb_quote(canonicalize_for_sb(dir)) + "))\n";
  }
  if (jail.git_common_dir) {
    const fs::path git = canonicalize_for_sb(*jail.git_common_dir);
    profile += "(deny file-write* (subpath " + sb_quote(git / "hooks") + "))\n";
    profile += "(deny file-write* (literal " + sb_quote(git / "config") + "))\n";
  }
  for (const auto& dir : sorted_unique(jail.read_only)) {
    profile += "(deny file-write* (subpath " + sb_quote(canonicalize_for_sb(dir)) + "))\n";
  }
  if (home) {
    for (std::string_view entry : kProtectedHomeEntries) {
      const fs::path p = *home / entry;
      profile += "(deny file-read* file-write* (subpath " + sb_quote(p) + "))\n";
      if (entry.find('/') != std::string_view::npos) {
        profile += "(deny file-read* file-write* (literal " + sb_quote(p) + "))\n";
      }
    }
  }
  return profile;
}

std::optional<fs::path> user_home() {
  if (auto home = base::utf8_env("HOME"); home && !home->empty()) return fs::path(*home);
  char buf[4096];
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

base::Result<BwrapInvocation> bwrap_arguments(const OsJail& jail, const std::optional<fs::path>& home,
                                              const std::vector<fs::path>& masked_files,
                                              const RunNamespace* run_namespace) {
  BwrapInvocation out;
  base_arguments_in(run_namespace, out);
  // The shared git directory is not writable as a whole: add_git_binds
  // says what of it is.
  std::vector<fs::path> dirs = jail.writable;
  // Besides its own roots, what every jailed command may write (as the
  // profile's base allows it), from the one list the start-up's `.env`
  // search also keeps to.
  for (std::string_view dir : base::kWritableInEveryJail) dirs.emplace_back(dir);
  // One bind each, writable by descriptor or read-only by path, in path
  // order, parents before children, so a later bind refines an earlier one;
  // at the same path the read-only one comes last and wins.
  std::vector<Bind> binds;
  for (const auto& dir : sorted_unique(std::move(dirs))) {
    watch(out, dir, false);
    TRY_ASSIGN(std::optional<BindSource> source, open_bind_source(dir));
    if (!source) continue;
    watch(out, source->path, false);
    binds.push_back(Bind{std::move(source->path), std::move(source->fd), source->directory});
  }
  for (const auto& dir : sorted_unique(jail.read_only)) {
    watch(out, dir, false);
    const fs::path c = canonicalize_for_sb(dir);
    watch(out, c, true);
    binds.push_back(Bind{c, nullptr, true});
  }
  if (jail.git_common_dir) TRY(add_git_binds(out, jail, binds));
  std::stable_sort(binds.begin(), binds.end(), [](const Bind& a, const Bind& b) {
    if (same_path(a.path, b.path)) return a.fd != nullptr && b.fd == nullptr;
    return path_less(a.path, b.path);
  });
  // A bind that would change nothing is left out (each mount costs start-up
  // time): a writable directory inside one already bound writable, a
  // read-only one where `/` or a read-only bind already holds, and the same
  // read-only path twice.
  struct Bound {
    fs::path path;
    bool writable;
  };
  std::vector<Bound> bound;
  const fs::path* last_read_only = nullptr;
  for (auto& bind : binds) {
    const bool writable = bind.fd != nullptr;
    bool inside_writable = false;
    for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
      if (is_below(it->path, bind.path)) {
        inside_writable = it->writable;
        break;
      }
    }
    if (writable) {
      if (inside_writable && !bind.mount_point) continue;
      out.args.insert(out.args.end(), {"--bind-fd", std::to_string(3 + out.fds.size()), bind.path.string()});
      out.fds.push_back(std::move(bind.fd));
      if (bind.directory) bound.push_back(Bound{bind.path, true});
    } else {
      const bool repeated = last_read_only != nullptr && same_path(*last_read_only, bind.path);
      last_read_only = &bind.path;
      if (!inside_writable || repeated) continue;
      const fs::path& from = bind.source.empty() ? bind.path : bind.source;
      out.args.insert(out.args.end(), {"--ro-bind-try", from.string(), bind.path.string()});
      bound.push_back(Bound{bind.path, false});
    }
  }
  if (home) {
    for (std::string_view entry : kProtectedHomeEntries) mask(out, *home / entry);
  }
  for (const auto& file : masked_files) mask(out, file);
  if (home) {
    std::vector<fs::path> bound_paths;
    for (const auto& b : binds) bound_paths.push_back(b.path);
    if (jail.git_common_dir) bound_paths.push_back(canonicalize_for_sb(*jail.git_common_dir));
    mask_home_records(out, *home, bound_paths, masked_files);
  }
  return out;
}

PathState path_state(const fs::path& p, bool follow, bool with_mtime) { return state_of(p, follow, with_mtime); }

bool BwrapInvocation::still_current() const {
  return std::all_of(watched.begin(), watched.end(),
                     [](const WatchedPath& w) { return state_of(w.path, w.follow, w.with_mtime) == w.state; });
}

void wrap_command(runtime::ChildSpec& command, const BwrapInvocation& invocation, const std::vector<std::string>& extra,
                  std::vector<std::shared_ptr<const base::UniqueFd>> extra_fds) {
  std::vector<std::string> argv;
  argv.reserve(1 + invocation.args.size() + extra.size() + 1 + command.argv.size());
  argv.push_back(bwrap_probe().program->string());
  argv.insert(argv.end(), invocation.args.begin(), invocation.args.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("--");
  for (auto& a : command.argv) argv.push_back(std::move(a));
  command.argv = std::move(argv);
  command.ends_with_parent = true;  // --die-with-parent
  command.pass_fds = invocation.fds;
  for (auto& fd : extra_fds) command.pass_fds.push_back(std::move(fd));
}

const BwrapProbe& bwrap_probe() {
  static const BwrapProbe probe = [] {
    BwrapProbe p;
    p.program = find_bwrap();
    if (!p.program) {
      p.error = "bwrap was not found";
      return p;
    }
    std::vector<std::string> argv{p.program->string()};
    for (auto& a : base_arguments()) argv.push_back(std::move(a));
    argv.insert(argv.end(), {"--", "true"});
    const auto [code, err] = run_sync(argv);
    p.works = code == 0;
    if (!p.works) p.error = err.empty() ? "bwrap could not run a command" : "bwrap could not run a command: " + err;
    log.debug("bwrap probed", {{"works", p.works}, {"error", p.error}});
    return p;
  }();
  return probe;
}

std::optional<JailFailure> apply_os_jail(runtime::ChildSpec& command, const OsJail& jail, bool /*require*/,
                                         const std::vector<fs::path>& masked_files) {
  const BwrapProbe& probe = bwrap_probe();
  if (!probe.works) return JailFailure{probe.error};
  auto invocation = bwrap_arguments(jail, user_home(), masked_files);
  if (!invocation) return JailFailure{invocation.error().to_string(), true};
  wrap_command(command, *invocation);
  if (log.enabled(telemetry::Level::debug)) {
    std::string writable;
    for (const auto& dir : jail.writable_roots()) {
      if (!writable.empty()) writable += ", ";
      writable += path_text(dir);
    }
    log.debug("bwrap jail applied", {{"writable", writable}});
  }
  return std::nullopt;
}

// The holder of a run's namespace: bwrap, its pidfd, the pipe its `cat`
// reads (closed: it ends), and the namespaces opened from its child.
struct RunNamespace::Holder {
  std::optional<runtime::BlockingChild> child;  // the outer bwrap
  // The `cat` under the namespace's init: once it is gone the init exits and
  // the namespace takes no new process, well before the outer bwrap ends.
  base::UniqueFd cat_pidfd;
  pid_t cat_pid = -1;
  base::UniqueFd input;
  std::shared_ptr<const base::UniqueFd> pidns;
  std::shared_ptr<const base::UniqueFd> userns;  // null when none was made

  ~Holder() {
    input = base::UniqueFd();
    child.reset();  // kills its group and reaps it
  }
};

namespace {

constexpr auto kReportBound = std::chrono::seconds(20);

base::UniqueFd fd_of(int fd) { return base::UniqueFd(fd); }

// Reads what bwrap writes on an --info-fd (one small JSON object) until its
// closing brace or the end, at most kReportBound.
base::Result<std::string> read_report(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kReportBound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return base::fail("bwrap did not report its command in time");
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.find('}') != std::string::npos || text.size() > 64 * 1024) break;
  }
  return text;
}

// The number after "child-pid" in bwrap's report.
std::optional<pid_t> child_pid_of(const std::string& report) {
  const std::size_t key = report.find("\"child-pid\"");
  if (key == std::string::npos) return std::nullopt;
  std::size_t i = report.find(':', key);
  if (i == std::string::npos) return std::nullopt;
  ++i;
  while (i < report.size() && (report[i] == ' ' || report[i] == '\t' || report[i] == '\n')) ++i;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(report.data() + i, report.data() + report.size(), pid);
  if (ec != std::errc() || end == report.data() + i || pid <= 0) return std::nullopt;
  return pid;
}

// The last id on the NSpid line of /proc/<pid>/status: the process's id in
// its own (innermost) PID namespace.
std::optional<pid_t> innermost_pid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("NSpid:")) continue;
    const std::size_t last = line.find_last_of(" \t");
    if (last == std::string::npos) return std::nullopt;
    pid_t inner = 0;
    const auto [end, ec] = std::from_chars(line.data() + last + 1, line.data() + line.size(), inner);
    if (ec != std::errc() || inner <= 0) return std::nullopt;
    return inner;
  }
  return std::nullopt;
}

// Runs `argv` with `fds` at 3, 4, ... to its end, output discarded; whether
// it exited 0.
bool runs_with_fds(const std::vector<std::string>& argv,
                   const std::vector<std::shared_ptr<const base::UniqueFd>>& fds) {
  runtime::ChildSpec spec = bwrap_spec(argv);
  spec.pass_fds = fds;
  auto child = runtime::spawn_blocking_child(spec);
  return child && child->wait().success();
}

// Whether a command can join a namespace here at all, asked of the first
// holder only: a bwrap that can make one but not join it (setuid builds
// refuse --userns) gives commands namespaces of their own instead.
std::atomic<int> joining_works{-1};

}  // namespace

RunNamespace::RunNamespace(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
RunNamespace::~RunNamespace() = default;

base::Result<std::shared_ptr<RunNamespace>> RunNamespace::start(const fs::path& bwrap) {
  if (joining_works.load() == 0) return base::fail("bwrap cannot join a PID namespace here");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(std::string("creating a pipe: ") + std::strerror(errno));
  base::UniqueFd report_read = fd_of(report[0]);
  auto report_write = std::make_shared<const base::UniqueFd>(report[1]);
  // Not root: the namespace needs a user namespace of its own, which the
  // commands then join too.
  const bool own_user_namespace = ::geteuid() != 0;
  std::vector<std::string> argv{bwrap.string(), "--die-with-parent"};
  if (own_user_namespace) argv.push_back("--unshare-user");
  for (const char* a : {"--unshare-pid", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                        "--info-fd", "3", "--", "cat"}) {
    argv.emplace_back(a);
  }
  // A group of its own (as every runtime child), so that its end reaches
  // every process it has.
  runtime::ChildSpec spec = bwrap_spec(argv);
  spec.stdin_mode = runtime::ChildSpec::Input::kPipe;
  spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
  spec.pass_fds = {std::move(report_write)};
  auto started = runtime::spawn_blocking_child(spec);
  spec.pass_fds.clear();  // our copy of the report's write end
  if (!started) return base::fail("starting bwrap: " + start_failure(started.error(), argv.front()));
  auto holder = std::make_unique<Holder>();
  holder->input = std::move(started->stdin_pipe());
  base::UniqueFd err_read = std::move(started->stderr_pipe());
  holder->child.emplace(std::move(*started));
  auto failed = [&](std::string why) -> std::unexpected<base::Error> {
    holder.reset();  // ends and reaps it
    std::string said;
    char buf[1024];
    for (ssize_t n; (n = ::read(err_read.get(), buf, sizeof buf)) > 0 && said.size() < 4096;) {
      said.append(buf, static_cast<std::size_t>(n));
    }
    said = std::string(base::trim(said));
    return base::fail(said.empty() ? why : why + ": " + said);
  };
  auto text = read_report(report_read.get());
  if (!text) return failed(text.error().to_string());
  const auto child = child_pid_of(*text);
  if (!child) return failed("bwrap did not start the namespace holder");
  const std::string ns_dir = "/proc/" + std::to_string(*child) + "/ns/";
  // The init forks `cat` as it starts; give it a moment to appear.
  for (int tries = 0; tries < 200 && !holder->cat_pidfd.valid(); ++tries) {
    std::ifstream children("/proc/" + std::to_string(*child) + "/task/" + std::to_string(*child) + "/children");
    pid_t cat = 0;
    if (children >> cat && cat > 0) {
      holder->cat_pidfd = fd_of(static_cast<int>(::syscall(SYS_pidfd_open, cat, 0)));
      holder->cat_pid = cat;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!holder->cat_pidfd.valid()) return failed("the namespace holder's cat did not start");
  base::UniqueFd pidns = fd_of(::open((ns_dir + "pid").c_str(), O_RDONLY | O_CLOEXEC));
  if (!pidns.valid()) return failed("opening the holder's PID namespace: " + std::string(std::strerror(errno)));
  holder->pidns = std::make_shared<const base::UniqueFd>(std::move(pidns));
  if (own_user_namespace) {
    base::UniqueFd userns = fd_of(::open((ns_dir + "user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!userns.valid()) return failed("opening the holder's user namespace: " + std::string(std::strerror(errno)));
    holder->userns = std::make_shared<const base::UniqueFd>(std::move(userns));
  }
  std::shared_ptr<RunNamespace> ns(new RunNamespace(std::move(holder)));
  if (joining_works.load() < 0) {
    BwrapInvocation probe;
    base_arguments_in(ns.get(), probe);
    std::vector<std::string> argv_probe{bwrap.string()};
    argv_probe.insert(argv_probe.end(), probe.args.begin(), probe.args.end());
    argv_probe.insert(argv_probe.end(), {"--", "true"});
    const bool works = runs_with_fds(argv_probe, probe.fds);
    joining_works.store(works ? 1 : 0);
    log.debug("bwrap namespace joining probed", {{"works", works}});
    if (!works) return base::fail("bwrap cannot join a PID namespace here");
  }
  return ns;
}

bool RunNamespace::alive() const {
  pollfd ready[2] = {{holder_->child->pidfd().get(), POLLIN, 0}, {holder_->cat_pidfd.get(), POLLIN, 0}};
  // A pidfd turns readable when its process has ended.
  if (::poll(ready, 2, 0) != 0) return false;
  // A `cat` killed but not yet scheduled to die still ends the namespace
  // under the next command: its pending SIGKILL says so already.
  std::ifstream status("/proc/" + std::to_string(holder_->cat_pid) + "/status");
  constexpr unsigned long long kKill = 1ull << (SIGKILL - 1);
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    unsigned long long pending = 0;
    const std::size_t at = line.find_first_not_of(" \t", 7);
    if (at == std::string::npos) continue;
    std::from_chars(line.data() + at, line.data() + line.size(), pending, 16);
    if (pending & kKill) return false;
  }
  return true;
}

void RunNamespace::add_join(std::vector<std::string>& args,
                            std::vector<std::shared_ptr<const base::UniqueFd>>& fds) const {
  if (holder_->userns) {
    args.insert(args.end(), {"--userns", std::to_string(3 + fds.size())});
    fds.push_back(holder_->userns);
  }
  args.insert(args.end(), {"--pidns", std::to_string(3 + fds.size())});
  fds.push_back(holder_->pidns);
}

base::Result<JailedPid> read_jailed_pid(const base::UniqueFd& info) {
  TRY_ASSIGN(const std::string text, read_report(info.get()));
  const auto host = child_pid_of(text);
  if (!host) return base::fail("bwrap did not report its command");
  const auto inner = innermost_pid(*host);
  if (!inner) return base::fail("the jailed command is gone");
  return JailedPid{*host, *inner};
}

}  // namespace sandbox::os
