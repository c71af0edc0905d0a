// The OS jail of one command: the list of directories it may write below, the
// macOS seatbelt profile that says so (kept as text for macOS and compared
// byte for byte in tests), and the bubblewrap policy that enforces the same
// rules on Linux: `/` read-only, the writable roots bound writable by
// descriptor, the git repository's config, hooks, info and link files
// (commondir, gitdir) bound read-only again, the user's credential files and
// the loaded `.env` masked, every capability dropped, a private PID namespace
// and `/proc`, and no new session, so the process-group kill keeps working.
//
// Pure functions except where noted; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "runtime/child_process.h"

namespace sandbox::os {

struct OsJail {
  std::vector<std::filesystem::path> writable;
  std::optional<std::filesystem::path> git_common_dir;
  // The name of this command's own entry under `<git_common_dir>/worktrees`;
  // every other session's entry is read-only as a whole.
  std::optional<std::string> own_worktree;
  // Directories that stay read-only even below a writable one (the root of a
  // session whose file access is read-only).
  std::vector<std::filesystem::path> read_only;

  // `writable` plus `git_common_dir`, sorted by path components, duplicates
  // ("/a/b" and "/a/b/" alike) and empty paths removed.
  std::vector<std::filesystem::path> writable_roots() const;
};

// The user's credential and configuration files no command may read or
// write, relative to the home directory of the user running the process.
// After the first eleven: the standard credential stores of package
// registries, cluster tools and cloud command lines.
inline constexpr std::string_view kProtectedHomeEntries[] = {
    ".ssh",   ".gnupg",     ".gitconfig",        ".git-credentials",    ".netrc",
    ".aws",   ".config/gh", ".config/git",       "Library/Keychains",   ".docker/config.json",
    ".nivra/computer-mcp.json",
    ".npmrc", ".pypirc",    ".kube",             ".config/gcloud",      ".azure",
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

// How bwrap is run for one command: its arguments (without the program) and
// the descriptors the arguments name, which the child must get at 3, 4, ...
struct BwrapInvocation {
  std::vector<std::string> args;
  std::vector<std::shared_ptr<const base::UniqueFd>> fds;
};

// The invocation that jails a command as `jail` says, masking the protected
// entries of `home` and each of `masked_files` that exists. Each writable root
// is opened here and bound by its descriptor: its parent resolved, its last
// component never followed, so a link planted at a root's name (by an earlier
// command) cannot widen the jail; such a root is an error. Roots that do not
// exist are left out. Looks at the file system; blocking.
std::expected<BwrapInvocation, std::string> bwrap_arguments(const OsJail& jail,
                                                            const std::optional<std::filesystem::path>& home,
                                                            const std::vector<std::filesystem::path>& masked_files);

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
