// The git command runner: every `git` child of the project filesystem is built
// and run here. Children get a cleared environment with only the product git
// settings (no system or user config or attributes, hooks, fs monitor,
// credential helper, askpass program, program-running transport, submodule
// fetch, optional lock or prompt; config entries in the environment outrank
// the repository's own config), stdin from the command's input (empty when
// none) and a time limit. Before a
// child starts, the links of the repository it would use are checked
// (repository_links.h) and the call refused when a jailed command changed
// them; the repository is then pinned: GIT_DIR / GIT_COMMON_DIR /
// GIT_WORK_TREE inside a session worktree, GIT_COMMON_DIR in a main one.
// Failures become errors naming the command and the directory; credentials
// are scrubbed from every error text and never appear in a command's label.
//
// The runner logs nothing and keeps no state. The async operations run on the
// caller's loop and await one child each; aborting the caller kills the child
// (its whole process group) and reaps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runtime/child_process.h"
#include "runtime/task.h"

namespace git_project_fs {

// How long one git command may run, from spawn to its last output byte and
// exit status.
inline constexpr std::chrono::seconds kGitCommandTimeout{900};

// Each output stream is collected up to this size. Standard output beyond it
// fails the command: a cut listing would be a wrong answer. Standard error
// beyond it is cut; it only explains a failure.
inline constexpr std::size_t kMaxGitOutputBytes = std::size_t{256} << 20;

// A git command, not yet started. `env` is the child's whole environment.
struct GitCommand {
  std::filesystem::path dir;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;                                     // standard input
  std::chrono::seconds time_limit = kGitCommandTimeout;  // tests shorten it
  std::size_t max_output = kMaxGitOutputBytes;           // and this

  GitCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  GitCommand& append(const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return *this;
  }
  // Sets `name` in `env`, replacing an earlier value.
  GitCommand& with_env(std::string name, std::string value);
  // The value of `name` in `env`, or nullptr.
  const std::string* env_value(std::string_view name) const;
};

struct GitOutput {
  runtime::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// A command for `dir` with no arguments: working directory `dir` and the
// product git environment, pinned to the repository when `dir` is a session
// worktree (<main>/.nivra/worktrees/<name>).
GitCommand git(const std::filesystem::path& dir);

// Runs the command to its end. The output whatever the exit status; an error
// when its repository's links were changed ("git <label> refused in '<dir>':
// repository links were changed: ..."; nothing runs), when it cannot be
// spawned or read, or when it exceeds its time limit.
runtime::Task<base::Result<GitOutput>> output(GitCommand command, std::string label);

// As output, and an error "git <label> failed in '<dir>': <detail>" unless
// git exited with status 0.
runtime::Task<base::Result<GitOutput>> checked(GitCommand command, std::string label);

// Standard output as valid UTF-8, trailing white space removed. The label is
// the arguments joined with spaces.
runtime::Task<base::Result<std::string>> run_git_output(std::filesystem::path dir, std::vector<std::string> args);
runtime::Task<base::Result<void>> run_git(std::filesystem::path dir, std::vector<std::string> args);

// An argument list from separate pieces.
template <class... Args>
std::vector<std::string> make_args(const Args&... args) {
  std::vector<std::string> list;
  list.reserve(sizeof...(args));
  (list.emplace_back(args), ...);
  return list;
}

// run_git_output over separate pieces. A plain function, so a caller's
// co_await sees one prvalue awaitable and no temporary list (g++ 12
// mishandles those inside coroutines).
template <class... Args>
runtime::Task<base::Result<std::string>> git_text(const std::filesystem::path& dir, const Args&... args) {
  return run_git_output(dir, make_args(args...));
}

// Whether `text` is a full object id (SHA-1 or SHA-256, lower-case hex).
bool is_object_id(std::string_view text);

// The commit `ref` names in the repository `command` runs in, or "" when it
// names none (or git cannot tell).
runtime::Task<std::string> commit_of(GitCommand command, std::string ref);

// An installation token and the remote URL it is for.
struct InstallationCredential {
  std::string token;
  std::string url;  // the clean URL, without user-info
};

// As above with the token handed to git as an HTTP authorisation header for
// `auth.url` (add_installation_auth); the label holds only the arguments.
runtime::Task<base::Result<std::string>> run_git_output_auth(std::filesystem::path dir, InstallationCredential auth,
                                                             std::vector<std::string> args);
runtime::Task<base::Result<void>> run_git_auth(std::filesystem::path dir, InstallationCredential auth,
                                               std::vector<std::string> args);

// What explains a failed command: trimmed stderr, else trimmed stdout
// (possibly empty), never shortened, credentials scrubbed.
std::string failure_detail(const GitOutput& output);

// "AUTHORIZATION: basic <base64 of x-access-token:<trimmed token>>".
std::string installation_auth_header(std::string_view token);

// Appends one config entry to the command's environment (GIT_CONFIG_KEY_<n>).
void add_config(GitCommand& command, std::string key, std::string value);

// Makes git send installation_auth_header(token) with every HTTP request to
// `url` (and below it), through the environment: never in the arguments,
// which any local user can read.
void add_installation_auth(GitCommand& command, std::string_view token, std::string_view url);

// Every `git status` of the agent carries this option. A nested repository
// in a worktree, its config (filters) and the .gitmodules that describes it
// are a jailed command's to write, and looking for changes inside it runs git
// there, filters included; a commit it records in the worktree still counts.
// Only the command line outranks .gitmodules, so this is no config entry.
inline constexpr std::string_view kStatusSkipsSubmoduleContent = "--ignore-submodules=dirty";

// A remote or branch name from outside may be handed to git as a positional
// argument: not empty and not starting with "-". Positionals still follow
// "--end-of-options" where git takes it.
bool is_usable_ref_name(std::string_view name);

// The arguments joined with single spaces, as error messages name a command.
std::string command_label(const std::vector<std::string>& args);

}  // namespace git_project_fs
