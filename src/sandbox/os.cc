#include "sandbox/os.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/env.h"
#include "base/error.h"
#include "base/utf8.h"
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

// The directories every jailed command may write below besides its own
// roots, as the profile's base allows them.
constexpr std::string_view kBaseWritable[] = {"/tmp", "/private/tmp"};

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

// Whether `p` lies at or below `dir`, by components.
bool is_below(const fs::path& dir, const fs::path& p) {
  const auto d = components(dir.native());
  const auto c = components(p.native());
  return c.size() >= d.size() && std::equal(d.begin(), d.end(), c.begin());
}

// Hides `p` (and, for a link, what it points at) from the command: an empty
// read-only directory over a directory, the null device over anything else.
void mask(std::vector<std::string>& args, const fs::path& p) {
  if (!exists_nofollow(p)) return;
  const fs::path target = canonicalize_for_sb(p);
  switch (kind_of(target)) {
    case Kind::kMissing:
      return;  // a dangling link shows nothing
    case Kind::kDirectory:
      args.insert(args.end(), {"--tmpfs", target.string(), "--remount-ro", target.string()});
      return;
    case Kind::kOther:
      args.insert(args.end(), {"--ro-bind", "/dev/null", target.string()});
      return;
  }
}

// What every jailed command gets first; the probe runs exactly this. Without
// the capability drop a command run as root could unmount the private /proc
// or remount `/` writable.
std::vector<std::string> base_arguments() {
  return {"--die-with-parent", "--unshare-pid", "--cap-drop", "ALL", "--ro-bind", "/", "/",
          "--dev", "/dev", "--proc", "/proc"};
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
std::expected<std::optional<BindSource>, std::string> open_bind_source(const fs::path& root) {
  fs::path p = root.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  if (p == p.root_path()) return std::unexpected("refusing to bind " + path_text(p) + " writable");
  const fs::path parent = canonicalize_for_sb(p.parent_path());
  const fs::path name = p.filename();
  base::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("opening " + path_text(parent) + ": " + std::strerror(errno));
  }
  base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("opening " + path_text(parent / name) + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected("checking " + path_text(parent / name) + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected("writable directory " + path_text(parent / name) + " is a symbolic link");
  }
  BindSource source;
  source.path = parent / name;
  source.directory = S_ISDIR(st.st_mode);
  source.fd = std::make_shared<const base::UniqueFd>(std::move(fd));
  return source;
}

// What of a repository's worktree entries stays read-only: of the command's
// own entry the files git outside the jail follows to find the repository
// (commondir, gitdir); every other session's entry whole, so that neither its
// links nor the entry itself can be changed or moved away.
std::vector<fs::path> protected_worktree_entries(const fs::path& git, const std::optional<std::string>& own) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(git / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (!own || it->path().filename() != *own) {
      out.push_back(it->path());
      continue;
    }
    for (const char* name : {"commondir", "gitdir"}) {
      const fs::path p = it->path() / name;
      if (exists_nofollow(p)) out.push_back(p);
    }
  }
  return out;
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

// Runs `argv` to its end with stdin and stdout on the null device; its exit
// code, or -1 when it did not exit normally, and what it printed on stderr.
std::pair<int, std::string> run_sync(const std::vector<std::string>& argv) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return {-1, std::strerror(rc)};
  }
  std::string err;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n > 0) {
      if (err.size() < 4096) err.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(base::trim(err))};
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

std::expected<BwrapInvocation, std::string> bwrap_arguments(const OsJail& jail, const std::optional<fs::path>& home,
                                                            const std::vector<fs::path>& masked_files) {
  BwrapInvocation out;
  out.args = base_arguments();
  auto& args = out.args;
  std::vector<fs::path> dirs = jail.writable_roots();
  for (std::string_view dir : kBaseWritable) dirs.emplace_back(dir);
  std::vector<BindSource> sources;
  for (const auto& dir : sorted_unique(std::move(dirs))) {
    TRY_ASSIGN(auto source, open_bind_source(dir));
    if (source) sources.push_back(std::move(*source));
  }
  // Parents before children, so a later bind refines an earlier one. A
  // directory below one already bound writable needs no bind of its own
  // (each mount costs start-up time); the read-only binds come after all.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const BindSource& a, const BindSource& b) { return path_less(a.path, b.path); });
  std::vector<fs::path> bound;
  for (auto& source : sources) {
    const bool covered =
        std::any_of(bound.begin(), bound.end(), [&](const fs::path& b) { return is_below(b, source.path); });
    if (covered) continue;
    args.insert(args.end(), {"--bind-fd", std::to_string(3 + out.fds.size()), source.path.string()});
    out.fds.push_back(std::move(source.fd));
    if (source.directory) bound.push_back(source.path);
  }
  std::vector<fs::path> read_only_done;
  if (jail.git_common_dir) {
    const fs::path git = canonicalize_for_sb(*jail.git_common_dir);
    if (kind_of(git) == Kind::kDirectory) {
      // What git outside the jail would run, obey or follow: hooks, config
      // (filters, credential helpers), info, and the files that lead from a
      // worktree to its repository. A missing hooks or info directory is
      // made first, or the command could create one that stays writable.
      std::vector<fs::path> protect;
      for (const char* sub : {"config", "hooks", "info", "commondir"}) {
        const fs::path p = git / sub;
        if (std::string_view(sub) == "hooks" || std::string_view(sub) == "info") {
          if (!exists_nofollow(p)) ::mkdir(p.c_str(), 0755);
        }
        if (exists_nofollow(p)) protect.push_back(p);
      }
      for (auto& p : protected_worktree_entries(git, jail.own_worktree)) protect.push_back(std::move(p));
      for (const auto& p : protect) args.insert(args.end(), {"--ro-bind", p.string(), p.string()});
      read_only_done = std::move(protect);
    }
  }
  for (const auto& dir : sorted_unique(jail.read_only)) {
    const fs::path c = canonicalize_for_sb(dir);
    const bool done = std::any_of(read_only_done.begin(), read_only_done.end(),
                                  [&](const fs::path& p) { return same_path(p, c); });
    if (!done) args.insert(args.end(), {"--ro-bind-try", c.string(), c.string()});
  }
  if (home) {
    for (std::string_view entry : kProtectedHomeEntries) mask(args, *home / entry);
  }
  for (const auto& file : masked_files) mask(args, file);
  return out;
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
  if (!invocation) return JailFailure{std::move(invocation.error()), true};
  std::vector<std::string> argv{probe.program->string()};
  for (auto& a : invocation->args) argv.push_back(std::move(a));
  argv.push_back("--");
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  command.argv = std::move(argv);
  command.pass_fds = std::move(invocation->fds);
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

}  // namespace sandbox::os
