// Running a skill's own code in the command jail: the one-time environment
// set-up (`scripts/install.py`, its outcome kept as a short note per skill
// directory and version for the life of the process) and the scripts that
// load_skill runs under `scripts/`.
//
// Code that came with a download (catalog skills) runs only with the jail
// required: when it cannot be applied, nothing runs and the caller gets the
// refusal. The coroutines run on the loop and await their child there; the
// note cache is safe from any thread (its lock is never held across a run).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/child_process.h"
#include "runtime/task.h"
#include "sandbox/sandbox.h"

namespace skills {

inline constexpr std::string_view kInstallScript = "scripts/install.py";
inline constexpr size_t kScriptOutputLimit = 262'144;
inline constexpr size_t kSetupNoteLimit = 4'096;
inline constexpr std::chrono::seconds kScriptTimeLimit{180};
inline constexpr std::chrono::seconds kSetupTimeLimit{600};

// NIVRA_HOME when set (even empty), else $HOME/.nivra, else none.
std::optional<std::filesystem::path> nivra_home();

// How one skill's code is run.
struct SkillRun {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  // The skill came with a download: the jail is required.
  bool downloaded = false;
  // Tells one copy of a directory's set-up from the next (the catalog
  // version); empty: the set-up script's digest stands in.
  std::string version;
  std::chrono::seconds time_limit{0};  // 0: the default of the step
};

// The sandbox a skill's code runs under: the run's settings with the ids,
// and the skill directory as the jail's root when the run gave none
// (read-only for the set-up). Downloaded code gets the jail enabled and
// required, with its skill directory as a read-only root: it writes only
// the jail's private home and tmp, never the project, the program's home or
// the files later sessions load. Its set-up sees the private home as
// NIVRA_HOME.
sandbox::Sandbox skill_sandbox(const sandbox::Sandbox& run, const SkillRun& how, const std::filesystem::path& dir,
                               bool root_read_only);

// Why the jail cannot hold downloaded code under `jail`, or none.
std::optional<std::string> jail_refusal(const sandbox::Sandbox& jail);

// "python3" when found along the children's search path, else "python"
// when found, else "python3".
std::string python_program();

// The command for a script: bash for .sh/.bash, node for .js/.mjs, Python
// for .py (extension in any case); any other file is run itself.
runtime::ChildSpec script_command(const std::filesystem::path& script);

// The set-up note of `dir`, running `scripts/install.py` the first time a
// (dir, version) is seen; none when the directory has no set-up script.
runtime::Task<std::optional<std::string>> ensure_skill_env(std::filesystem::path dir, sandbox::Sandbox sandbox,
                                                           SkillRun how);

// Runs `rel` (under scripts/) with `args`; its output with the exit code
// line, cleaned and cut. A failure to run is the error text.
runtime::Task<std::expected<std::string, std::string>> execute_skill_script(std::filesystem::path dir, std::string rel,
                                                                            std::vector<std::string> args,
                                                                            sandbox::Sandbox sandbox, SkillRun how);

namespace testing {
// Forgets every cached set-up note.
void reset_setup_notes();
}  // namespace testing

}  // namespace skills
