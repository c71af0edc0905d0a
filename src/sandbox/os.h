// The OS jail of one command: the list of directories it may write below, the
// macOS seatbelt profile that says so (kept as text for macOS and compared
// byte for byte in tests), and the bubblewrap policy that enforces the same
// rules on Linux: `/` read-only, the writable roots bound writable by
// descriptor, directories kept read-only even inside a writable one (a
// read-only session's project) with writable roots below them writable again,
// a git session's writes led to its own store (the shared repository stays
// read-only as a whole), the user's credential files and the loaded `.env`
// masked, every capability dropped, a PID namespace and `/proc` of the run's
// own (RunNamespace; one per command where that cannot be had), and no new
// session, so the process-group kill keeps working.
//
// Pure functions except where noted; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "base/error.h"
#include "runtime/child_process.h"

namespace sandbox::os {

struct OsJail {
  std::vector<std::filesystem::path> writable;
  std::optional<std::filesystem::path> git_common_dir;
  // The name of this command's own entry under `<git_common_dir>/worktrees`,
  // where the jail shows the store's entry; every other one stays read-only.
  std::optional<std::string> own_worktree;
  // The git session's own store, which its git writes instead of
  // `git_common_dir` (shown at that entry); none leaves git read-only.
  std::optional<std::filesystem::path> git_store;
  // Directories that stay read-only even below a writable one (the project of
  // a session whose file access is read-only); a writable root below one of
  // them (that session's scratch directory) is writable again, and a path
  // given both ways is read-only.
  std::vector<std::filesystem::path> read_only;

  // `writable` plus `git_common_dir` (as the seatbelt profile allows it;
  // bubblewrap binds only parts of it), sorted by path components, duplicates
  // ("/a/b" and "/a/b/" alike) and empty paths removed.
  std::vector<std::filesystem::path> writable_roots() const;
};

// The user's credential and configuration files no command may read or
// write, relative to the home directory of the user running the process.
// After the first eleven: the in-app browser host's state file (its token
// drives the browser like the computer-use host's drives the desktop), the
// standard credential stores of package registries, cluster tools, cloud
// command lines and other clients, the shells' and interpreters' history
// files (commands typed with tokens in them), the browsers' profiles whole,
// and other records of what was visited, opened or deleted. A record created
// or replaced while a background command runs may stay visible to that
// command (its jail was built before); every later command sees it masked.
inline constexpr std::string_view kProtectedHomeEntries[] = {
    ".ssh",
    ".gnupg",
    ".gitconfig",
    ".git-credentials",
    ".netrc",
    ".aws",
    ".config/gh",
    ".config/git",
    "Library/Keychains",
    ".docker/config.json",
    ".nivra/computer-mcp.json",
    ".nivra/browser-mcp.json",
    ".npmrc",
    ".pypirc",
    ".kube",
    ".config/gcloud",
    ".azure",
    ".pgpass",
    ".cargo/credentials.toml",
    ".cargo/credentials",
    ".vault-token",
    ".config/rclone",
    ".terraform.d/credentials.tfrc.json",
    ".cache/huggingface/token",
    ".cache/huggingface/stored_tokens",
    ".huggingface/token",
    ".gem/credentials",
    ".s3cfg",
    ".config/hub",
    ".local/share/keyrings",
    ".composer/auth.json",
    ".config/composer/auth.json",
    ".config/ngrok",
    ".ngrok2",
    // Settings that builds and clients read and that hold passwords: jailed
    // commands have a home of their own, so only a command that names them
    // (or Java, which takes its home from the account) would read these.
    ".my.cnf",
    ".m2/settings.xml",
    ".m2/settings-security.xml",
    ".gradle/gradle.properties",
    ".bash_history",
    ".zsh_history",
    ".zhistory",
    ".sh_history",
    ".history",
    ".local/share/fish/fish_history",
    ".python_history",
    ".node_repl_history",
    ".psql_history",
    ".mysql_history",
    ".sqlite_history",
    ".rediscli_history",
    ".irb_history",
    ".lesshst",
    ".viminfo",
    // Browsers' profiles (history, sessions, saved passwords, cookies) and
    // the caches of the pages they showed: Firefox (also as its snap and
    // flatpak packages keep it) and the Chromium family.
    ".mozilla/firefox",
    ".cache/mozilla/firefox",
    "snap/firefox",
    ".var/app/org.mozilla.firefox",
    ".config/chromium",
    ".cache/chromium",
    "snap/chromium",
    ".var/app/org.chromium.Chromium",
    ".config/google-chrome",
    ".config/google-chrome-beta",
    ".config/google-chrome-unstable",
    ".cache/google-chrome",
    ".cache/google-chrome-beta",
    ".cache/google-chrome-unstable",
    ".var/app/com.google.Chrome",
    ".config/BraveSoftware",
    ".cache/BraveSoftware",
    ".var/app/com.brave.Browser",
    ".config/microsoft-edge",
    ".config/microsoft-edge-beta",
    ".config/microsoft-edge-dev",
    ".cache/microsoft-edge",
    ".cache/microsoft-edge-beta",
    ".cache/microsoft-edge-dev",
    ".var/app/com.microsoft.Edge",
    ".config/vivaldi",
    ".config/vivaldi-snapshot",
    ".cache/vivaldi",
    ".cache/vivaldi-snapshot",
    ".config/opera",
    ".config/opera-beta",
    ".config/opera-developer",
    ".cache/opera",
    ".config/yandex-browser",
    ".cache/yandex-browser",
    // Where the user went (z, zoxide), what was opened (Emacs' recentf,
    // netrw's history in vim and neovim) and what was deleted (the Trash).
    ".z",
    ".local/share/zoxide",
    ".emacs.d/recentf",
    ".config/emacs/recentf",
    ".vim/.netrwhist",
    ".config/nvim/.netrwhist",
    ".local/share/Trash",
};

// The 19 lines every seatbelt profile starts with.
std::string_view seatbelt_base_profile();

// Component-wise order of paths (not the order of their bytes).
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Sorted by components, duplicates and empty paths removed.
std::vector<std::filesystem::path> sorted_unique(std::vector<std::filesystem::path> paths);

// Symbolic links and relative parts resolved; the path unchanged when that
// fails (it does not exist).
std::filesystem::path canonicalize_for_sb(const std::filesystem::path& p);
// The path in double quotes with backslashes doubled and quotes escaped.
std::string sb_quote(const std::filesystem::path& p);

// The seatbelt profile for `jail`, with the per-user writable directories and
// the home directory handed in. Touches the file system only to canonicalise.
std::string seatbelt_profile(const OsJail& jail, const std::vector<std::filesystem::path>& toolchain_writable,
                             const std::optional<std::filesystem::path>& home);

// The home directory of the user running the process: HOME, else the account
// database.
std::optional<std::filesystem::path> user_home();

// What one path was when an invocation was built from it.
struct PathState {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  int64_t mtime_ns = 0;  // only where entries coming and going matter
  bool operator==(const PathState&) const = default;
};
// What `p` is now (links followed or not); a missing path is !exists.
PathState path_state(const std::filesystem::path& p, bool follow, bool with_mtime = false);

struct WatchedPath {
  std::filesystem::path path;
  bool follow = false;      // links followed (stat) or not (lstat)
  bool with_mtime = false;  // a directory whose entries the invocation lists
  PathState state;
};

// The PID namespace that every jailed command of one run shares, so that a
// command sees, and can signal, what an earlier one started in the
// background. A holder process keeps it up: bwrap running `cat` on a pipe
// only this object writes, in a namespace of its own (with a user namespace
// where the process is not root). Commands join it with --pidns (and
// --userns). When the last owner lets go (the run's sandboxes and every child
// that joined it), the holder ends, and with it every process still in the
// namespace; it also ends with this process (--die-with-parent, and the pipe).
//
// Safe from any thread; starting and the destructor block briefly.
class RunNamespace {
 public:
  // Starts a holder and opens its namespaces; why not, when it cannot be had
  // here (a setuid bwrap, no user namespaces) or joining it does not work.
  static base::Result<std::shared_ptr<RunNamespace>> start(const std::filesystem::path& bwrap);
  ~RunNamespace();
  RunNamespace(const RunNamespace&) = delete;
  RunNamespace& operator=(const RunNamespace&) = delete;

  // False once the holder has ended (a command may kill it): the namespace
  // then takes no new process, and the run needs a new one.
  bool alive() const;
  // Appends the arguments that make a bwrap command join the namespace,
  // naming descriptors 3 + fds.size() on, and appends those descriptors.
  void add_join(std::vector<std::string>& args, std::vector<std::shared_ptr<const base::UniqueFd>>& fds) const;

  struct Holder;

 private:
  explicit RunNamespace(std::unique_ptr<Holder> holder);
  std::unique_ptr<Holder> holder_;
};

// How bwrap is run for one command: its arguments (without the program) and
// the descriptors the arguments name, which the child must get at 3, 4, ...
// An invocation is reused for later commands of a run while every path it
// was built from is still as it was.
struct BwrapInvocation {
  std::vector<std::string> args;
  std::vector<std::shared_ptr<const base::UniqueFd>> fds;
  std::vector<WatchedPath> watched;

  // Whether every watched path is still as it was. Blocking (one stat each).
  bool still_current() const;
};

// The invocation that jails a command as `jail` says, masking the protected
// entries of `home`, each of `masked_files` that exists, and the records of
// what the user typed or opened that `home` holds (home_records.h; a new one
// appearing makes the invocation stale). Each writable root
// is opened here and bound by its descriptor: its parent resolved, its last
// component never followed, so a link planted at a root's name (by an earlier
// command) cannot widen the jail; such a root is an error. Roots that do not
// exist are left out. With `run_namespace` the command joins that namespace,
// else it gets a PID namespace of its own. Looks at the file system; blocking.
base::Result<BwrapInvocation> bwrap_arguments(const OsJail& jail, const std::optional<std::filesystem::path>& home,
                                              const std::vector<std::filesystem::path>& masked_files,
                                              const RunNamespace* run_namespace = nullptr);

// `command` rewritten to run under `invocation` (a copy of its arguments and
// descriptors), with `extra` bwrap arguments and `extra_fds` after them.
void wrap_command(runtime::ChildSpec& command, const BwrapInvocation& invocation,
                  const std::vector<std::string>& extra = {},
                  std::vector<std::shared_ptr<const base::UniqueFd>> extra_fds = {});

// Which process bwrap started for a command: its id here and the id the
// run's namespace knows it by.
struct JailedPid {
  pid_t host = -1;
  pid_t in_jail = -1;
};
// Reads bwrap's report on `info` (the read end of its --info-fd) and looks
// the process up; blocks until bwrap has started the command (or ended).
base::Result<JailedPid> read_jailed_pid(const base::UniqueFd& info);

// Where bwrap lives, and whether it can jail a command here: probed once per
// process by running `true` under the base policy (capabilities dropped, as
// for every command). Blocking the first time.
struct BwrapProbe {
  std::optional<std::filesystem::path> program;
  bool works = false;
  std::string error;  // why not, when it does not
};
const BwrapProbe& bwrap_probe();

// Why a command could not be jailed. `unsafe` marks a jail that could be
// had but whose directories are not what they should be (a planted link):
// such a command never runs, required or not.
struct JailFailure {
  std::string text;
  bool unsafe = false;
};

// Rewrites `command` to run under the jail: bubblewrap on Linux. Returns why
// when the jail cannot be applied here; the command is then left as it was.
// `require` is informational (the caller decides on refusal).
std::optional<JailFailure> apply_os_jail(runtime::ChildSpec& command, const OsJail& jail, bool require,
                                         const std::vector<std::filesystem::path>& masked_files);

}  // namespace sandbox::os
