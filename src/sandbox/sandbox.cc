#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "base/env.h"
#include "base/nivra_dir.h"
#include "base/utf8.h"
#include "sandbox/env.h"
#include "sandbox/os.h"
#include "telemetry/log.h"

namespace sandbox {
namespace fs = std::filesystem;

namespace {

const telemetry::Logger log{"agent::sandbox"};

constexpr std::string_view kDisabledReason = "OS sandbox is disabled; refusing to run without it";

std::optional<std::string> trimmed_nonempty(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view t = base::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The main directory M of "M/.nivra/sessions/S" or "M/.nivra/worktrees/S".
// The jail sits below the project filesystem, so it spells the two names of
// project_fs/layout.h itself; the jail tests pin them.
std::optional<fs::path> project_main_of(const fs::path& session_root) {
  std::string text = session_root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path p(text);
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path parent = p.parent_path();
  if (parent.filename() != "sessions" && parent.filename() != "worktrees") return std::nullopt;
  const fs::path nivra = parent.parent_path();
  if (nivra.filename() != base::kNivraDir) return std::nullopt;
  return nivra.parent_path();
}

void set_env(runtime::ChildSpec& command, std::string name, std::string value) {
  for (auto& [k, v] : command.env) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  command.env.emplace_back(std::move(name), std::move(value));
}

std::atomic<bool> warned_unjailed{false};

// Running without the jail is allowed, but should not go unnoticed.
void warn_unjailed_once() {
  if (!warned_unjailed.exchange(true)) log.warn("running commands without the OS jail");
}

std::atomic<bool> warned_no_run_namespace{false};

// The jail's inputs as one text, naming what an invocation was built for.
std::string jail_key(const os::OsJail& jail, const std::optional<fs::path>& home,
                     const std::vector<fs::path>& masked_files) {
  std::string key;
  auto add = [&key](const std::string& part) {
    key += part;
    key += '\0';
  };
  for (const auto& p : jail.writable) add("w" + p.native());
  for (const auto& p : jail.read_only) add("r" + p.native());
  if (jail.git_common_dir) add("g" + jail.git_common_dir->native());
  if (jail.own_worktree) add("o" + *jail.own_worktree);
  if (jail.git_store) add("s" + jail.git_store->native());
  if (home) add("h" + home->native());
  for (const auto& p : masked_files) add("m" + p.native());
  return key;
}

// How many argument lists a run keeps (one per set of extra directories).
constexpr std::size_t kMostPrepared = 8;

}  // namespace

// Shared by every copy of one constructed sandbox, under its lock.
struct Sandbox::RunState {
  std::mutex mu;

  // The private home as last made: for which paths and identity, and what
  // its directories and `.gitconfig` were right after. Made again as soon as
  // any of them changed (a command may rewrite or replace them).
  struct Home {
    std::string key;
    std::vector<os::WatchedPath> paths;
  };
  std::optional<Home> home;

  std::shared_ptr<os::RunNamespace> ns;
  bool ns_unavailable = false;

  struct Prepared {
    std::string key;
    os::BwrapInvocation invocation;
  };
  std::vector<Prepared> prepared;

  base::Result<void> ensure_home(const SandboxHome& h, const std::string& name, const std::string& email) {
    const std::string key = h.home.native() + '\0' + name + '\0' + email;
    if (home && home->key == key) {
      const bool same = std::all_of(home->paths.begin(), home->paths.end(), [](const os::WatchedPath& w) {
        return os::path_state(w.path, w.follow, w.with_mtime) == w.state;
      });
      if (same) return {};
    }
    home.reset();
    auto made = h.materialize(name, email);
    if (!made) return made;
    Home stamp{key, {}};
    for (const fs::path& p : {h.home, h.tmp})
      stamp.paths.push_back(os::WatchedPath{p, false, false, os::path_state(p, false)});
    stamp.paths.push_back(os::WatchedPath{h.gitconfig, false, true, os::path_state(h.gitconfig, false, true)});
    home = std::move(stamp);
    return {};
  }

  // The run's namespace, started on first need and again when a command
  // ended it; none where commands cannot share one.
  std::shared_ptr<os::RunNamespace> namespace_for_run(const fs::path& bwrap) {
    if (ns && ns->alive()) return ns;
    // Invocations name the old namespace's descriptors.
    prepared.clear();
    ns.reset();
    if (ns_unavailable) return nullptr;
    auto started = os::RunNamespace::start(bwrap);
    if (!started) {
      ns_unavailable = true;
      if (!warned_no_run_namespace.exchange(true)) {
        log.warn("commands of a run cannot share a PID namespace here; each gets its own",
                 {{"error", started.error().to_string()}});
      }
      return nullptr;
    }
    ns = std::move(*started);
    return ns;
  }

  base::Result<const os::BwrapInvocation*> invocation_for(const os::OsJail& jail,
                                                          const std::vector<fs::path>& masked_files,
                                                          const os::RunNamespace* run_namespace) {
    const std::optional<fs::path> user = os::user_home();
    const std::string key = jail_key(jail, user, masked_files);
    auto it = std::find_if(prepared.begin(), prepared.end(), [&](const Prepared& p) { return p.key == key; });
    if (it != prepared.end() && it->invocation.still_current()) return &it->invocation;
    if (it != prepared.end()) prepared.erase(it);
    TRY_ASSIGN(os::BwrapInvocation built, os::bwrap_arguments(jail, user, masked_files, run_namespace));
    if (prepared.size() >= kMostPrepared) prepared.erase(prepared.begin());
    prepared.push_back(Prepared{key, std::move(built)});
    return &prepared.back().invocation;
  }
};

Sandbox::Sandbox(bool enabled, std::optional<std::string> shell_program)
    : shell(shell_program.value_or("bash")),
      workspace_root([] {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        return (ec ? fs::path("/tmp") : tmp) / "nivra-agent-sandbox";
      }()),
      git_author_name(kDefaultAuthorName),
      git_author_email(kDefaultAuthorEmail),
      os_jail_enabled(enabled),
      run_(std::make_shared<RunState>()) {
  masked_files = base::dotenv_files();
}

Sandbox Sandbox::with_project_session(std::optional<std::string> project, std::optional<std::string> session) const {
  Sandbox s = *this;
  s.project_id = trimmed_nonempty(std::move(project));
  s.session_id = trimmed_nonempty(std::move(session));
  return s;
}

Sandbox Sandbox::with_git_worktree(const fs::path& session_root, std::optional<fs::path> store) const {
  Sandbox s = *this;
  if (auto main = project_main_of(session_root)) {
    s.git_common_dir = *main / ".git";
    s.git_store = std::move(store);
  }
  if (!s.root) s.root = session_root;
  return s;
}

bool Sandbox::can_enforce_os_jail() const { return os_jail_enabled && root && os::bwrap_probe().works; }

void Sandbox::apply(runtime::ChildSpec& command, const std::vector<fs::path>& extra_writable) const {
  (void)prepare(command, extra_writable, false);
}

std::optional<base::UniqueFd> Sandbox::apply_background(runtime::ChildSpec& command) const {
  return prepare(command, {}, true);
}

std::optional<base::UniqueFd> Sandbox::prepare(runtime::ChildSpec& command, const std::vector<fs::path>& extra_writable,
                                               bool own_session) const {
  std::optional<base::UniqueFd> report;
  const SandboxHome home = SandboxHome::for_workspace(workspace_root);
  std::lock_guard lock(run_->mu);
  // A home that is not what it should be (a link planted by an earlier
  // command that could not be removed) would lead the command's writes
  // elsewhere: the command does not run.
  const auto made = run_->ensure_home(home, git_author_name, git_author_email);
  const bool possible = os_jail_enabled && root.has_value();
  // The setting only ever tightens: a jail that is required by either the
  // run or the process is never skipped.
  const bool required = os_jail_required || require_os_from_env();
  if (!made) {
    log.warn("failed to materialize sandbox home", {{"error", made.error().to_string()}});
    refuse_command(command, "the private home could not be prepared: " + made.error().to_string());
  } else if (!possible) {
    if (required) {
      refuse_command(command, kDisabledReason);
    } else {
      warn_unjailed_once();
    }
  } else {
    os::OsJail jail;
    jail.writable.push_back(*root);
    jail.writable.push_back(home.home);
    jail.writable.push_back(home.tmp);
    jail.writable.insert(jail.writable.end(), extra_writable.begin(), extra_writable.end());
    jail.git_common_dir = git_common_dir;
    if (git_common_dir) {
      jail.own_worktree = root->filename().string();
      jail.git_store = git_store;
    }
    if (read_only_project) {
      // Everything of the project: its main directory holds the other
      // sessions' copies and the repository too.
      jail.read_only.push_back(*read_only_project);
      if (auto main = project_main_of(*read_only_project)) jail.read_only.push_back(*main);
    }
    if (git_common_dir) {
      // The worktree's link to its repository: rewritten, it would lead git
      // outside the jail to a repository (and its config and hooks) that the
      // command made.
      jail.read_only.push_back(*root / ".git");
    }
    std::optional<os::JailFailure> failure;
    const os::BwrapProbe& probe = os::bwrap_probe();
    if (!probe.works) {
      failure = os::JailFailure{probe.error};
    } else {
      std::shared_ptr<os::RunNamespace> ns = run_->namespace_for_run(*probe.program);
      auto invocation = run_->invocation_for(jail, masked_files, ns.get());
      if (!invocation) {
        failure = os::JailFailure{invocation.error().to_string(), true};
      } else {
        std::vector<std::string> extra;
        std::vector<std::shared_ptr<const base::UniqueFd>> extra_fds;
        if (own_session && ns) {
          int pipe_fds[2];
          if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
            report.emplace(pipe_fds[0]);
            extra = {"--new-session", "--info-fd", std::to_string(3 + (*invocation)->fds.size())};
            extra_fds.push_back(std::make_shared<const base::UniqueFd>(pipe_fds[1]));
          }
        }
        os::wrap_command(command, **invocation, extra, std::move(extra_fds));
        command.keep_alive = ns;
        if (log.enabled(telemetry::Level::debug)) {
          std::string writable;
          for (const auto& dir : jail.writable_roots()) {
            if (!writable.empty()) writable += ", ";
            writable += base::make_valid_utf8(dir.native());
          }
          log.debug("bwrap jail applied", {{"writable", writable}, {"run_namespace", ns != nullptr}});
        }
      }
    }
    if (failure) {
      log.warn("OS sandbox could not be applied", {{"error", failure->text}});
      // A planted link must not turn into a command with no jail at all.
      if (required || failure->unsafe) {
        refuse_command(command, "OS sandbox could not be applied: " + failure->text);
      } else {
        warn_unjailed_once();
      }
    }
  }
  command.env_mode = runtime::ChildSpec::Env::kReplace;
  command.env = env::isolated_command_env(home, git_author_name, git_author_email, project_id, session_id);
  set_env(command, "WORKSPACE_ROOT",
          base::utf8_env("WORKSPACE_ROOT").value_or(base::make_valid_utf8(workspace_root.native())));
  // Own process group and kill on drop: every runtime child has both.
  return report;
}

void refuse_command(runtime::ChildSpec& command, std::string_view reason) {
  log.warn("refusing to spawn command without the OS jail", {{"reason", reason}});
  command.argv = {"/bin/sh", "-c", "echo \"nivra: $1\" >&2; exit 126", "nivra", std::string(reason)};
}

bool require_os_from_env() {
  const auto value = base::utf8_env("NIVRA_SANDBOX_REQUIRE_OS");
  if (!value) return false;
  const std::string v = base::to_lower(base::trim(*value));
  return v == "1" || v == "true" || v == "yes";
}

namespace testing {
void reset_unjailed_warning() { warned_unjailed.store(false); }
}  // namespace testing

}  // namespace sandbox
