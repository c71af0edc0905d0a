#include "git_project_fs/git_cmd.h"

#include <iterator>
#include <optional>

#include "base/base64.h"
#include "base/credentials.h"
#include "base/env.h"
#include "base/utf8.h"
#include "git_project_fs/repository_links.h"
#include "runtime/blocking.h"
#include "runtime/git_env.h"
#include "runtime/timer.h"

namespace git_project_fs {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The search path when the process has none.
constexpr std::string_view kFallbackPath = "/usr/bin:/bin:/usr/local/bin";

void set_env(Env& env, std::string_view name, std::string value) {
  for (auto& [key, old] : env) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  env.emplace_back(std::string(name), std::move(value));
}

// The environment every git child starts from (runtime::product_git_env),
// with the process's own search path.
Env product_git_env() { return runtime::product_git_env(base::utf8_env("PATH").value_or(std::string(kFallbackPath))); }

// Configuration entries from the environment outrank every config file (the
// repository's own included), so whatever a repository says, no hook, fs
// monitor, credential helper or askpass program runs, and no transport that
// runs a program (ext::, fd::) is allowed. No fetch goes on into a
// submodule: a nested repository (its config, with programs such as
// remote.*.uploadpack) and the .gitmodules that asks for it are both a jailed
// command's to write.
constexpr std::pair<std::string_view, std::string_view> kFixedConfig[] = {
    {"core.hooksPath", "/dev/null"},   {"core.fsmonitor", "false"},
    {"credential.helper", ""},         {"core.askPass", ""},
    {"protocol.allow", "never"},       {"protocol.https.allow", "always"},
    {"protocol.http.allow", "always"}, {"protocol.ssh.allow", "always"},
    {"protocol.file.allow", "always"}, {"fetch.recurseSubmodules", "false"},
};

void add_fixed_settings(Env& env) {
  set_env(env, "GIT_CONFIG_COUNT", std::to_string(std::size(kFixedConfig)));
  size_t i = 0;
  for (const auto& [key, value] : kFixedConfig) {
    set_env(env, "GIT_CONFIG_KEY_" + std::to_string(i), std::string(key));
    set_env(env, "GIT_CONFIG_VALUE_" + std::to_string(i), std::string(value));
    ++i;
  }
  set_env(env, "GIT_HTTP_LOW_SPEED_LIMIT", "1000");
  set_env(env, "GIT_HTTP_LOW_SPEED_TIME", "60");
  set_env(env, "GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o ConnectTimeout=30 -o ServerAliveInterval=15");
  // No system-wide attributes file (it could name a filter driver).
  set_env(env, "GIT_ATTR_NOSYSTEM", "1");
  // The agent's reads (status above all) never take a lock a user's git or
  // the agent's own write of the same index would then find held.
  set_env(env, "GIT_OPTIONAL_LOCKS", "0");
}

// A session worktree names its repository through its `.git` file, which a
// run's commands could rewrite; pin the repository from the layout instead.
void pin_session_worktree(GitCommand& command) {
  const auto layout = session_worktree_layout(command.dir);
  if (!layout) return;
  set_env(command.env, "GIT_DIR", layout->admin_dir().string());
  set_env(command.env, "GIT_COMMON_DIR", layout->common_dir().string());
  set_env(command.env, "GIT_WORK_TREE", command.dir.string());
}

void apply_pins(GitCommand& command, const RepositoryPins& pins) {
  if (pins.git_dir) set_env(command.env, "GIT_DIR", pins.git_dir->string());
  if (pins.common_dir) set_env(command.env, "GIT_COMMON_DIR", pins.common_dir->string());
  if (pins.work_tree) set_env(command.env, "GIT_WORK_TREE", command.dir.string());
}

std::string trimmed_text(std::string_view bytes) { return std::string(base::trim(base::make_valid_utf8(bytes))); }

std::string display(const std::filesystem::path& dir) { return base::make_valid_utf8(dir.native()); }

// `args` after whatever `command` holds already, labelled by `args` alone;
// the trimmed standard output.
runtime::Task<base::Result<std::string>> checked_text(GitCommand command, std::vector<std::string> args) {
  command.append(args);
  CO_TRY_ASSIGN(auto result, co_await checked(std::move(command), command_label(args)));
  co_return std::string(base::trim_end(base::make_valid_utf8(result.stdout_bytes)));
}

}  // namespace

GitCommand& GitCommand::with_env(std::string name, std::string value) {
  set_env(env, name, std::move(value));
  return *this;
}

const std::string* GitCommand::env_value(std::string_view name) const {
  for (const auto& [key, value] : env) {
    if (key == name) return &value;
  }
  return nullptr;
}

GitCommand git(const std::filesystem::path& dir) {
  GitCommand command;
  command.dir = dir;
  command.env = product_git_env();
  add_fixed_settings(command.env);
  pin_session_worktree(command);
  return command;
}

std::string command_label(const std::vector<std::string>& args) {
  std::string label;
  for (const auto& a : args) {
    if (!label.empty()) label += ' ';
    label += a;
  }
  return label;
}

runtime::Task<base::Result<GitOutput>> output(GitCommand command, std::string label) {
  // A label is the caller's arguments, which may hold a remote URL.
  const std::string shown = base::scrub_credentials(label);
  const std::string where = display(command.dir);

  // Nothing runs in a repository whose links a jailed command changed; what
  // was checked is then pinned, so a link changed after the check is not read.
  auto check = [dir = command.dir] { return check_repository_links(dir); };
  auto pins = co_await runtime::on_blocking_pool(std::move(check));
  if (!pins) {
    // The refusal quotes what a jailed command wrote.
    co_return base::fail("git " + shown + " refused in '" + where +
                         "': " + base::scrub_credentials(pins.error().to_string()));
  }
  apply_pins(command, *pins);

  runtime::ChildSpec spec;
  spec.argv.reserve(command.args.size() + 1);
  spec.argv.emplace_back("git");
  for (auto& a : command.args) spec.argv.push_back(std::move(a));
  spec.env_mode = runtime::ChildSpec::Env::kReplace;
  spec.env = std::move(command.env);
  // Killed with the agent, git would leave a ref's or an index's lock held
  // for good; on SIGTERM it removes its locks first.
  spec.terminated_on_parent_death = true;
  spec.cwd = command.dir.string();

  auto ex = co_await asio::this_coro::executor;
  // Dropping the capture on time-out (or on abort) kills and reaps the child.
  auto capture = runtime::run_capture(ex, std::move(spec), std::move(command.input), command.max_output);
  auto captured = co_await runtime::with_timeout(command.time_limit, std::move(capture));
  if (!captured) {
    co_return base::fail("git " + shown + " timed out after " + std::to_string(command.time_limit.count()) + "s in '" +
                         where + "'");
  }
  if (!*captured) {
    base::Error err = std::move(captured->error());
    err.context("spawn git " + shown + " in '" + where + "'");
    co_return base::fail(std::move(err));
  }
  runtime::Output& out = **captured;
  if (out.stdout_text.truncated) {
    co_return base::fail("git " + shown + " wrote more than " + std::to_string(command.max_output) +
                         " bytes of output in '" + where + "'");
  }
  GitOutput result;
  result.status = out.status;
  result.stdout_bytes = std::move(out.stdout_text.bytes);
  result.stderr_bytes = std::move(out.stderr_text.bytes);
  co_return result;
}

runtime::Task<base::Result<GitOutput>> checked(GitCommand command, std::string label) {
  const std::string where = display(command.dir);
  const std::string shown = base::scrub_credentials(label);
  auto result = co_await output(std::move(command), std::move(label));
  if (!result) co_return result;
  if (!result->status.success()) {
    co_return base::fail("git " + shown + " failed in '" + where + "': " + failure_detail(*result));
  }
  co_return result;
}

runtime::Task<base::Result<std::string>> run_git_output(std::filesystem::path dir, std::vector<std::string> args) {
  co_return co_await checked_text(git(dir), std::move(args));
}

runtime::Task<base::Result<void>> run_git(std::filesystem::path dir, std::vector<std::string> args) {
  CO_TRY(co_await run_git_output(std::move(dir), std::move(args)));
  co_return base::Result<void>{};
}

runtime::Task<base::Result<std::string>> run_git_output_auth(std::filesystem::path dir, InstallationCredential auth,
                                                             std::vector<std::string> args) {
  GitCommand command = git(dir);
  add_installation_auth(command, auth.token, auth.url);
  co_return co_await checked_text(std::move(command), std::move(args));
}

runtime::Task<base::Result<void>> run_git_auth(std::filesystem::path dir, InstallationCredential auth,
                                               std::vector<std::string> args) {
  CO_TRY(co_await run_git_output_auth(std::move(dir), std::move(auth), std::move(args)));
  co_return base::Result<void>{};
}

bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

runtime::Task<std::string> commit_of(GitCommand command, std::string ref) {
  const std::vector<std::string> args =
      make_args("rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}");
  command.append(args);
  auto out = co_await output(std::move(command), command_label(args));
  if (!out || !out->status.success()) co_return std::string();
  const std::string id(base::trim(out->stdout_bytes));
  co_return is_object_id(id) ? id : std::string();
}

std::string failure_detail(const GitOutput& output) {
  std::string detail = trimmed_text(output.stderr_bytes);
  if (detail.empty()) detail = trimmed_text(output.stdout_bytes);
  return base::scrub_credentials(detail);
}

std::string installation_auth_header(std::string_view token) {
  const std::string credentials = "x-access-token:" + std::string(base::trim(token));
  return "AUTHORIZATION: basic " + base::base64_encode(credentials);
}

void add_config(GitCommand& command, std::string key, std::string value) {
  const std::string* count_text = command.env_value("GIT_CONFIG_COUNT");
  size_t count = 0;
  if (count_text) count = static_cast<size_t>(std::stoul(*count_text));
  set_env(command.env, "GIT_CONFIG_KEY_" + std::to_string(count), std::move(key));
  set_env(command.env, "GIT_CONFIG_VALUE_" + std::to_string(count), std::move(value));
  set_env(command.env, "GIT_CONFIG_COUNT", std::to_string(count + 1));
}

void add_installation_auth(GitCommand& command, std::string_view token, std::string_view url) {
  // In the environment, not in "-c" arguments: any local user can read a
  // process's arguments from /proc, only its owner its environment. Scoped
  // to the remote's URL, so a redirect to another host never gets it.
  add_config(command, "http." + std::string(base::trim(url)) + ".extraHeader", installation_auth_header(token));
}

bool is_usable_ref_name(std::string_view name) { return !name.empty() && !name.starts_with('-'); }

}  // namespace git_project_fs
