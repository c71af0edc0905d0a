/*
 * Prepares a skill's environment by running its install script, and runs the scripts it ships.
 * Both paths build a sandbox with skill_sandbox, start a child with piped output, wait under a
 * time limit and return text that is redacted and cut to a limit. Set-up results are kept for the
 * life of the process in a map behind a mutex, keyed by directory and version, so a repeated call
 * returns the stored note. Downloaded skills take a stricter route: they run only when the OS jail
 * works, and their set-up is pointed at the jail's private home.
 */
#include "skills/skill_env.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/beneath.h"
#include "base/env.h"
#include "base/file.h"
#include "base/utf8.h"
#include "runtime/timer.h"
#include "sandbox/env.h"
#include "sandbox/os.h"
#include "sandbox/output.h"
#include "skills/digest.h"
#include "skills/skill_text.h"
#include "telemetry/log.h"

namespace skills {
namespace {

namespace fs = std::filesystem;

const telemetry::Logger log{"agent::tools::skill_env"};

constexpr std::string_view kJailDisabled = "OS sandbox is disabled; refusing to run without it";

// For messages and logs only: bytes that are not valid UTF-8 are changed, so the result may not
// name the same file.
std::string path_text(const fs::path& p) { return base::make_valid_utf8(p.native()); }

// The set-up notes, by skill directory and the version of its copy.
struct SetupNotes {
  // Guards notes. It is held for a lookup or a store, not while a set-up runs.
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> notes;
};
SetupNotes& setup_notes() {
  static SetupNotes* notes = new SetupNotes;  // never destroyed: read until exit
  return *notes;
}

// Stdout, then stderr on a line of its own when there is any.
void append_on_own_line(std::string& text, std::string_view more) {
  if (more.empty()) return;
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += more;
}

std::string extension_lower(const fs::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".bashrc" gives none. ".." needs its
  // own test because its last dot is at index 1. "run.tar.SH" gives "sh".
  if (dot == std::string::npos || dot == 0 || name == "..") return "";
  const std::string ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return "";
  return base::to_lower_ascii(ext);
}

// Replaces an existing entry so that the name does not appear twice. The callers use it after
// jail.apply, so their value wins over one already in the list.
void set_env(runtime::ChildSpec& spec, std::string name, std::string value) {
  for (auto& [k, v] : spec.env) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  spec.env.emplace_back(std::move(name), std::move(value));
}

// What tells this copy's set-up from another's.
std::string setup_version(const SkillRun& how, const fs::path& install) {
  // A stated version is used without reading the script. Otherwise the script's digest is the
  // version, so an edited script gets a new key. The prefixes keep a version text from ever
  // equalling a digest.
  if (!how.version.empty()) return "version:" + how.version;
  auto text = base::read_file(install);
  return text ? "sha256:" + sha256_hex(*text) : "unreadable";
}

// Every failure comes back as a note, not as an error, so the caller has one text to show and to
// cache. The parameters are taken by value because the coroutine uses them after it suspends.
runtime::Task<std::string> run_setup(fs::path dir, fs::path install, sandbox::Sandbox run, SkillRun how) {
  const std::optional<fs::path> home = nivra_home();
  if (!home) co_return "Skill environment: no HOME; skipped dependency setup.";
  std::error_code ec;
  fs::create_directories(*home, ec);
  if (ec) co_return "Skill environment: cannot create " + path_text(*home) + ": " + ec.message();

  const sandbox::Sandbox jail = skill_sandbox(run, how, dir, /*root_read_only=*/true);
  // Only downloaded code is refused without a working jail; other skills go on with whatever
  // sandbox the run has.
  if (how.downloaded) {
    if (auto refused = jail_refusal(jail)) {
      log.warn("skill setup refused: no OS jail", {{"skill", path_text(dir)}, {"error", *refused}});
      co_return "Skill environment: setup could not run (" + *refused + ").";
    }
  }
  // The program home holds every project, the skill cache, checkpoints and
  // the host's state files: downloaded code installs into the jail's
  // private home instead, which it may write anyway.
  const fs::path install_home = how.downloaded ? sandbox::SandboxHome::for_workspace(jail.workspace_root).home : *home;
  runtime::ChildSpec spec;
  spec.argv = {python_program(), install.native()};
  // The program home is handed to the sandbox only for skills that were not downloaded, in step
  // with install_home above.
  if (how.downloaded) {
    jail.apply(spec, {});
  } else {
    jail.apply(spec, {*home});
  }
  spec.cwd = dir.native();
  // A script that asks a question reads end of file instead of waiting for an answer until the
  // time limit.
  spec.stdin_mode = runtime::ChildSpec::Input::kNull;
  spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
  spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
  set_env(spec, "NIVRA_SKILL_DIR", dir.native());
  // Tells the script where to install; for a downloaded skill this is the jail's private home, not
  // the real program home.
  set_env(spec, "NIVRA_HOME", install_home.native());

  const auto ex = co_await asio::this_coro::executor;
  auto child = co_await runtime::start_child(ex, std::move(spec));
  if (!child) {
    log.warn("skill setup failed to spawn", {{"skill", path_text(dir)}, {"error", child.error().to_string()}});
    co_return "Skill environment: setup could not run (" + child.error().to_string() + ").";
  }
  // A limit of zero or less means none was given, and the default applies.
  const std::chrono::seconds limit = how.time_limit.count() > 0 ? how.time_limit : kSetupTimeLimit;
  auto wait = sandbox::output::wait_with_bounded_output(std::move(*child));
  auto waited = co_await runtime::with_timeout(limit, std::move(wait));
  // Two layers of result: the outer one is empty on a timeout, the inner one when waiting for the
  // child failed.
  if (!waited) {
    log.warn("skill setup timed out", {{"skill", path_text(dir)}});
    co_return "Skill environment: setup timed out after " + std::to_string(limit.count()) + "s.";
  }
  if (!*waited) {
    log.warn("skill setup failed", {{"skill", path_text(dir)}, {"error", waited->error().to_string()}});
    co_return "Skill environment: setup failed (" + waited->error().to_string() + ").";
  }
  const sandbox::output::BoundedOutput& out = **waited;
  std::string text = base::make_valid_utf8(out.stdout_bytes);
  // Error output is added only when the script failed, so warnings from a successful install stay
  // out of the note.
  if (!out.status.success()) append_on_own_line(text, base::make_valid_utf8(out.stderr_bytes));
  log.info("skill environment setup finished", {{"skill", path_text(dir)}, {"ok", out.status.success()}});
  // Redaction comes before the cut, since a secret split by the limit might no longer be
  // recognised.
  co_return truncate_output(redact_secrets(base::trim(text)), kSetupNoteLimit);
}

}  // namespace

// NIVRA_HOME is used as it stands, while HOME gets ".nivra" added: /home/u gives /home/u/.nivra.
std::optional<fs::path> nivra_home() {
  if (auto home = base::utf8_env("NIVRA_HOME")) return fs::path(*home);
  if (auto home = base::utf8_env("HOME")) return fs::path(*home) / ".nivra";
  return std::nullopt;
}

// Works on a copy, so the run's own sandbox stays unchanged. root_read_only matters only for a
// skill that was not downloaded, in a run without a root.
sandbox::Sandbox skill_sandbox(const sandbox::Sandbox& run, const SkillRun& how, const fs::path& dir,
                               bool root_read_only) {
  sandbox::Sandbox jail = run.with_project_session(how.project_id, how.session_id);
  if (how.downloaded) {
    // Set whatever the run's settings are, so a run with the jail switched off still confines
    // downloaded code.
    jail.os_jail_enabled = true;
    jail.os_jail_required = true;
    // Downloaded code writes only the jail's private home and tmp: not the
    // session's project (nor the repository behind it), and not its own
    // extracted files, which every later session loads as they are.
    jail.root = dir;
    jail.read_only_project = dir;
    jail.git_common_dir.reset();
    jail.git_store.reset();
    return jail;
  }
  // A root the run already has is kept, so the script works on the session's project; the skill
  // directory stands in only when there is none.
  if (!jail.root) {
    jail.root = dir;
    // A read-only root: nothing of the skill directory is writable.
    if (root_read_only) jail.read_only_project = dir;
  }
  return jail;
}

// None means the jail can be used. A sandbox that skill_sandbox made for a downloaded skill has
// the jail enabled and a root set, so for it the probe decides.
std::optional<std::string> jail_refusal(const sandbox::Sandbox& jail) {
  if (!jail.os_jail_enabled || !jail.root) return std::string(kJailDisabled);
  const sandbox::os::BwrapProbe& probe = sandbox::os::bwrap_probe();
  if (!probe.works) return "OS sandbox could not be applied: " + probe.error;
  return std::nullopt;
}

std::string python_program() {
  if (sandbox::which_on_path("python3")) return "python3";
  if (sandbox::which_on_path("python")) return "python";
  // With neither on the path the usual name is returned anyway, and the failure shows when the
  // program is launched.
  return "python3";
}

// A known extension picks the interpreter, so such a script needs no execute permission; "tool.PY"
// counts as "py". Any other file is run directly and must be executable itself.
runtime::ChildSpec script_command(const fs::path& script) {
  runtime::ChildSpec spec;
  const std::string ext = extension_lower(script);
  if (ext == "sh" || ext == "bash") {
    spec.argv = {"bash", script.native()};
  } else if (ext == "js" || ext == "mjs") {
    spec.argv = {"node", script.native()};
  } else if (ext == "py") {
    spec.argv = {python_program(), script.native()};
  } else {
    spec.argv = {script.native()};
  }
  return spec;
}

runtime::Task<std::optional<std::string>> ensure_skill_env(fs::path dir, sandbox::Sandbox sandbox, SkillRun how) {
  const fs::path install = dir / std::string(kInstallScript);
  std::error_code ec;
  // The error_code form does not throw, so a missing or inaccessible script simply means there is
  // nothing to set up.
  if (!fs::is_regular_file(install, ec)) co_return std::nullopt;
  // Normalising makes "s/./a" and "s/a" share one note. The key is built before how is moved into
  // run_setup.
  const std::pair<std::string, std::string> key{dir.lexically_normal().native(), setup_version(how, install)};
  SetupNotes& cache = setup_notes();
  {
    // The lock ends before the co_await: the coroutine may resume on another thread, and a mutex
    // must be unlocked by the thread that locked it. Two calls that both miss therefore each run
    // the set-up, and the later note stays.
    std::lock_guard lock(cache.mu);
    if (auto it = cache.notes.find(key); it != cache.notes.end()) co_return it->second;
  }
  std::string note = co_await run_setup(dir, install, std::move(sandbox), std::move(how));
  {
    std::lock_guard lock(cache.mu);
    // Failure notes are stored too, so a failed set-up is not tried again in this process for the
    // same directory and version.
    cache.notes[key] = note;
  }
  co_return note;
}

// Once the script has run to its end the result is its output, even for a non-zero exit. The error
// side is for a script that was refused, could not be started or awaited, or ran out of time.
runtime::Task<std::expected<std::string, std::string>> execute_skill_script(fs::path dir, std::string rel,
                                                                            std::vector<std::string> args,
                                                                            sandbox::Sandbox sandbox, SkillRun how) {
  using Out = std::expected<std::string, std::string>;
  if (!is_under_scripts(rel))
    co_return Out(std::unexpect, "script execution is restricted to scripts/; got `" + rel + "`");
  // The script must lie in the skill's own tree, links included.
  auto root = base::BeneathRoot::open(dir);
  if (!root) co_return Out(std::unexpect, "skill script `" + rel + "` not found");
  auto st = root->stat_at(rel);
  // This error marks a path that leads out of the root, for instance through a link, and gets a
  // message of its own so that it is not mistaken for a missing file.
  if (!st && st.error() == std::errc::cross_device_link) {
    co_return Out(std::unexpect, std::string("skill path escapes skill directory"));
  }
  // Directories, pipes and other special files are refused like a missing script.
  if (!st || !S_ISREG(st->st_mode)) co_return Out(std::unexpect, "skill script `" + rel + "` not found");

  // Not read-only here, unlike during set-up: a skill that was not downloaded also has its own
  // directory passed to jail.apply below.
  const sandbox::Sandbox jail = skill_sandbox(sandbox, how, dir, /*root_read_only=*/false);
  if (how.downloaded) {
    if (auto refused = jail_refusal(jail)) co_return Out(std::unexpect, *refused);
  }
  runtime::ChildSpec spec = script_command(root->real_path() / rel);
  // Each argument is an argv entry of its own after the script, with no shell to split it: "a b;c"
  // arrives as one argument.
  for (std::string& arg : args) spec.argv.push_back(std::move(arg));
  if (how.downloaded) {
    jail.apply(spec, {});
  } else {
    jail.apply(spec, {dir});
  }
  spec.cwd = dir.native();
  spec.stdin_mode = runtime::ChildSpec::Input::kNull;
  spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
  spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
  set_env(spec, "NIVRA_SKILL_DIR", dir.native());

  const auto ex = co_await asio::this_coro::executor;
  auto child = co_await runtime::start_child(ex, std::move(spec));
  if (!child) co_return Out(std::unexpect, "spawn skill script: " + child.error().to_string());
  const std::chrono::seconds limit = how.time_limit.count() > 0 ? how.time_limit : kScriptTimeLimit;
  auto wait = sandbox::output::wait_with_bounded_output(std::move(*child));
  auto waited = co_await runtime::with_timeout(limit, std::move(wait));
  if (!waited) co_return Out(std::unexpect, "skill script timed out after " + std::to_string(limit.count()) + "s");
  if (!*waited) co_return Out(std::unexpect, "skill script failed: " + waited->error().to_string());
  const sandbox::output::BoundedOutput& out = **waited;
  std::string text = base::make_valid_utf8(out.stdout_bytes);
  // Error output is included even on success, unlike in the set-up note. Stdout "a", stderr "b"
  // and exit code 2 give "a", "b" and "Exit code: 2" on three lines.
  append_on_own_line(text, base::make_valid_utf8(out.stderr_bytes));
  if (!out.status.success()) append_on_own_line(text, "Exit code: " + std::to_string(out.status.code));
  co_return truncate_output(redact_secrets(text), kScriptOutputLimit);
}

namespace testing {
// Empties the process-wide notes, so the next ensure_skill_env runs the install script again.
// Notes already returned are copies and stay valid.
void reset_setup_notes() {
  SetupNotes& cache = setup_notes();
  std::lock_guard lock(cache.mu);
  cache.notes.clear();
}
}  // namespace testing

}  // namespace skills
