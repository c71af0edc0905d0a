/*
 * Prepares what a jailed command starts with: a private home on disk and a list of environment
 * variables that points into it. for_workspace only derives the paths, materialize creates them,
 * and isolated_command_env names the same paths without checking that they exist, so materialize
 * has to succeed before a child relies on them. Both pass the git identity through
 * resolve_git_identity, so equal inputs give the same author in `.gitconfig` and in the GIT_*
 * variables. The search path is composed anew from the host's PATH and HOME on each call, and
 * which_on_path walks that same composition.
 */
#include "sandbox/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/env.h"
#include "base/ids.h"
#include "base/nivra_dir.h"
#include "base/utf8.h"
#include "base/write_file.h"
#include "runtime/git_env.h"
#include "sandbox/os.h"

namespace sandbox {
namespace fs = std::filesystem;

namespace {

// Stands in only for a PATH that is absent. One that is set but empty is kept as it is and
// contributes no entries.
constexpr std::string_view kFallbackPath = "/usr/bin:/bin:/usr/local/bin";

// Tool directories the product installs or the platform offers, appended to
// the search path when they exist.
constexpr std::string_view kExtraToolDirs[] = {
    "/opt/homebrew/bin",
    "/usr/local/bin",
    "/Applications/LibreOffice.app/Contents/MacOS",
};

// Serialises every creation of a private home and rewrite of its .gitconfig.
std::mutex materialize_lock;

// For messages and variable values, which must be UTF-8 while a POSIX path may hold other bytes.
// File system calls keep using the path itself.
std::string path_text(const fs::path& p) { return base::make_valid_utf8(p.native()); }

bool has_control(std::string_view text) {
  // The unsigned type matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
  // negative, fall below 0x20 and get every accented name refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The control-character test sees the trimmed text, so what trim strips from the ends does not
// cost the caller the value; a control character left over rejects it whole rather than being cut
// out.
std::string resolve_one(const std::optional<std::string>& value, std::string_view fallback) {
  if (!value) return std::string(fallback);
  const std::string_view trimmed = base::trim(*value);
  if (trimmed.empty() || has_control(trimmed)) return std::string(fallback);
  return std::string(trimmed);
}

// Unlike resolve_one there is no default: a blank value becomes nullopt, and the caller then
// leaves the variable out instead of setting it empty.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = base::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

base::Error errno_error(const std::string& what, int err) { return base::Error(what + ": " + std::strerror(err)); }

// A real directory at `p` owned by this process's user, not a link to one.
base::Result<void> require_real_dir(const fs::path& p) {
  struct stat st {};
  // lstat describes the entry itself, so a link to a directory fails the S_ISDIR test below
  // instead of passing as its target.
  if (::lstat(p.c_str(), &st) != 0) return base::fail(errno_error("checking " + path_text(p), errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(path_text(p) + " is not a directory");
  if (st.st_uid != ::geteuid()) return base::fail(path_text(p) + " belongs to another user");
  return {};
}

// A jailed command may replace the private home's directories with links
// (or files): such an entry is removed, never followed, and made anew.
base::Result<void> make_real_dir(const fs::path& p) {
  struct stat st {};
  // A failed lstat is not reported here: usually the entry is just absent, and any other trouble
  // shows up in mkdir or in the closing check. ENOENT from unlink means the entry has already
  // gone, which is the state wanted.
  if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return base::fail(errno_error("removing " + path_text(p), errno));
    }
  }
  // EEXIST is the normal outcome from the second command on, and the directory keeps its contents.
  // It does not tell what kind of entry exists, hence the fresh look by require_real_dir.
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) {
    return base::fail(errno_error("creating " + path_text(p), errno));
  }
  return require_real_dir(p);
}

// Sole owner of a descriptor, closed at scope exit. It accepts the negative result of a failed
// open, which callers test through get(); a copy would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes `text` as `name` inside `dir`: a fresh file opened without following
// links, then renamed over whatever `name` was (a planted link included).
// Whether `name` in `dir` is a regular file (not a link) holding `text`.
bool holds_already(int dirfd, const std::string& name, std::string_view text) {
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Comparing sizes first spares reading a file that cannot match and fixes how many bytes the
  // loop below has to fetch.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != text.size()) {
    return false;
  }
  std::string have(text.size(), '\0');
  std::size_t got = 0;
  while (got < have.size()) {
    const ssize_t n = ::read(fd.get(), have.data() + got, have.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the expected size means the file shrank after fstat. Any doubt counts as
    // a mismatch, which costs no more than a rewrite.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return have == text;
}

base::Result<void> replace_in_dir(const fs::path& dir, const std::string& name, std::string_view text) {
  // Later steps work relative to this descriptor, so they stay in the directory opened here even
  // if its name is pointed elsewhere meanwhile.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirfd.get() < 0) return base::fail(errno_error("opening " + path_text(dir), errno));
  // Every command prepares the same file: leave it when it is intact, which
  // spares the loop a write and a rename per command.
  if (holds_already(dirfd.get(), name, text)) return {};
  auto wrote = base::write_file_at(dirfd.get(), name, text);
  if (wrote) return {};
  const base::WriteAtFailure& failure = wrote.error();
  // The failed step decides which name the message carries: the temporary one if it could not be
  // created, the final one otherwise.
  if (failure.step == base::WriteAtFailure::Step::kCreate) {
    return base::fail(errno_error("creating " + path_text(dir / failure.temporary), failure.error.value()));
  }
  return base::fail(errno_error("writing " + path_text(dir / name), failure.error.value()));
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_directory(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

SandboxHome SandboxHome::for_workspace(const fs::path& workspace_root) {
  SandboxHome h;
  h.home = workspace_root / base::kNivraDir / "sandbox-home";
  h.gitconfig = h.home / ".gitconfig";
  h.tmp = h.home / "tmp";
  return h;
}

base::Result<void> SandboxHome::materialize(std::optional<std::string> name, std::optional<std::string> email) const {
  std::lock_guard lock(materialize_lock);
  std::error_code ec;
  // Stops at the parent because create_directories would accept a link to a directory at `home`;
  // that last component is left to make_real_dir.
  fs::create_directories(home.parent_path(), ec);
  if (ec) return base::fail("creating " + path_text(home.parent_path()) + ": " + ec.message());
  // `home` must come before `tmp`: were it still a link, `tmp` would be created inside the link's
  // target.
  if (auto r = make_real_dir(home); !r) return r;
  if (auto r = make_real_dir(tmp); !r) return r;
  const auto [n, e] = env::resolve_git_identity(std::move(name), std::move(email));
  return replace_in_dir(home, gitconfig.filename().string(), env::gitconfig_text(n, e));
}

namespace env {

std::pair<std::string, std::string> resolve_git_identity(std::optional<std::string> name,
                                                         std::optional<std::string> email) {
  return {resolve_one(name, kDefaultAuthorName), resolve_one(email, kDefaultAuthorEmail)};
}

// Both values go in verbatim, so a newline in one would start a new config line; pass values that
// went through resolve_git_identity. The empty helper entry clears git's list of credential
// helpers.
std::string gitconfig_text(std::string_view name, std::string_view email) {
  std::string text = "# Nivra agent sandbox gitconfig. Do not inherit the host profile.\n[user]\n\tname = ";
  text += name;
  text += "\n\temail = ";
  text += email;
  text += "\n[credential]\n\thelper =\n[commit]\n\tgpgsign = false\n";
  return text;
}

EnvList product_git_env() { return runtime::product_git_env(child_search_path()); }

EnvList isolated_command_env(const SandboxHome& home, std::optional<std::string> name, std::optional<std::string> email,
                             std::optional<std::string> project_id, std::optional<std::string> session_id) {
  const auto [n, e] = resolve_git_identity(std::move(name), std::move(email));
  EnvList env;
  for (auto& pair : product_git_env()) {
    const std::string& k = pair.first;
    // These four are set to private paths below; skipping them here keeps each name single in the
    // list.
    if (k == "TMP" || k == "HOME" || k == "TMPDIR" || k == "GIT_CONFIG_GLOBAL") continue;
    env.push_back(std::move(pair));
  }
  env.emplace_back("HOME", path_text(home.home));
  env.emplace_back("GIT_CONFIG_GLOBAL", path_text(home.gitconfig));
  env.emplace_back("TMPDIR", path_text(home.tmp));
  env.emplace_back("TMP", path_text(home.tmp));
  env.emplace_back("GIT_AUTHOR_NAME", n);
  env.emplace_back("GIT_AUTHOR_EMAIL", e);
  env.emplace_back("GIT_COMMITTER_NAME", n);
  env.emplace_back("GIT_COMMITTER_EMAIL", e);
  if (auto root = base::utf8_env("WORKSPACE_ROOT")) env.emplace_back("WORKSPACE_ROOT", std::move(*root));
  // A NODE_PATH that is set wins even when empty. Only an absent one leads to the skills
  // directory, looked up under the host's HOME, not the private one.
  if (auto node_path = base::utf8_env("NODE_PATH")) {
    env.emplace_back("NODE_PATH", std::move(*node_path));
  } else if (auto host_home = base::utf8_env("HOME")) {
    const std::string modules = (fs::path(*host_home) / base::kNivraDir / "skills-node" / "node_modules").string();
    if (is_directory(modules)) env.emplace_back("NODE_PATH", base::make_valid_utf8(modules));
  }
  if (auto p = trimmed_nonempty(project_id)) env.emplace_back("NIVRA_PROJECT_ID", std::move(*p));
  if (auto s = trimmed_nonempty(session_id)) env.emplace_back("NIVRA_SESSION_ID", std::move(*s));
  return env;
}

std::string compose_search_path(const std::optional<std::string>& host_path,
                                const std::optional<std::string>& host_home,
                                const std::function<bool(const std::string&)>& is_dir) {
  const std::string base = host_path.value_or(std::string(kFallbackPath));
  std::vector<std::string> candidates;
  if (host_home) {
    const std::string venv = (fs::path(*host_home) / base::kNivraDir / "skills-venv" / "bin").string();
    if (is_dir(venv)) candidates.push_back(venv);
  }
  std::size_t start = 0;
  // "/a::/b" gives "/a" at 0, an empty piece at 3 that is dropped, "/b" at 4, then start becomes 7
  // and passes the size of 6. Dropping empty pieces keeps the current directory out of the
  // children's path.
  while (start <= base.size()) {
    std::size_t end = base.find(':', start);
    if (end == std::string::npos) end = base.size();
    if (end > start) candidates.push_back(base.substr(start, end - start));
    start = end + 1;
  }
  for (std::string_view dir : kExtraToolDirs) {
    if (is_dir(std::string(dir))) candidates.emplace_back(dir);
  }
  std::vector<std::string> kept;
  for (auto& c : candidates) {
    bool seen = false;
    // The first spelling survives, so earlier entries keep their priority: "/usr/bin/:/usr/bin"
    // leaves "/usr/bin/".
    for (const auto& k : kept) seen = seen || os::same_path(k, c);
    if (!seen) kept.push_back(std::move(c));
  }
  std::string joined;
  // Only the virtualenv entry can contain a ':', since the others were split at it or are
  // constants. The whole composition is then given up for the unmodified base.
  for (const auto& k : kept) {
    // A ':' inside one entry cannot be expressed in a PATH value.
    if (k.find(':') != std::string::npos) return base::make_valid_utf8(base);
    if (!joined.empty()) joined += ':';
    joined += k;
  }
  return base::make_valid_utf8(joined);
}

std::string child_search_path() {
  return compose_search_path(base::utf8_env("PATH"), base::utf8_env("HOME"), is_directory);
}

std::optional<fs::path> which_on_search_path(std::string_view name, std::string_view search_path) {
  std::size_t start = 0;
  // With `<=`, an empty search path still yields one empty piece, and so a look in the current
  // directory.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view piece = search_path.substr(start, end - start);
    // An empty piece gives the bare relative name. An absolute `name` replaces the piece when
    // joined, so it is tested as it stands.
    const fs::path candidate = piece.empty() ? fs::path(name) : fs::path(piece) / fs::path(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace env

std::optional<fs::path> which_on_path(std::string_view name) {
  return env::which_on_search_path(name, env::child_search_path());
}

}  // namespace sandbox
