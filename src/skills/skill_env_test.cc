/*
 * Drives skill scripts and the one-time set-up through the real command jail, checking both the
 * returned text and what reached the disk. The fixture lays out a skill, an outside directory, a
 * program home and a workspace under one temporary directory; its helpers run each coroutine to
 * its end and hand back plain strings for comparison. Set-up notes live as long as the process, so
 * the fixture clears them before each test. The last two tests use no fixture and run even where
 * the jail tool is absent.
 */
#include "skills/skill_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace skills {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<std::string, std::string>;

// Opening truncates, so a second write to the same path replaces the script. The temporary stream
// closes at the end of the statement, which puts the text on disk before any child reads it.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty, so comparing with non-empty text also proves that
// the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Real skill trees outside /tmp (which every jail may write), run through
// the real jail. The run's sandbox is the plain one: jail off, no root.
class SkillEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tries a real jailed command, since an installed binary may still be denied the namespaces it
    // needs.
    if (std::system("bwrap --ro-bind / / true >/dev/null 2>&1") != 0) {
      return test_support::skip_without("bwrap", "`bwrap --ro-bind / / true` fails here");
    }
    testing::reset_setup_notes();
    fs::create_directories(skill_);
    fs::create_directories(outside_);
  }

  // "ok: <output>" or "error: <text>".
  std::string run(const std::string& rel, std::vector<std::string> args, bool downloaded = true,
                  std::chrono::seconds limit = std::chrono::seconds(0)) {
    SkillRun how;
    how.downloaded = downloaded;
    // Zero leaves the step's own default in force; only the timeout case passes a limit.
    how.time_limit = limit;
    const Outcome out = runtime::testing::run([&] { return execute_skill_script(skill_, rel, args, plain(), how); });
    // The prefix keeps a silent success ("ok: ") apart from a failure.
    return out ? "ok: " + *out : "error: " + out.error();
  }

  std::optional<std::string> setup(std::string version, bool downloaded = true) {
    SkillRun how;
    how.downloaded = downloaded;
    how.version = std::move(version);
    return runtime::testing::run([&] { return ensure_skill_env(skill_, plain(), how); });
  }

  // The plain road's sandbox, its private home in this test's directory.
  sandbox::Sandbox plain() const {
    sandbox::Sandbox s(false, std::nullopt);
    // The jail's private home lies below this root, which is where `private_home_` looks for it.
    s.workspace_root = workspace_;
    return s;
  }

  // Declared first because the paths below are built from it in declaration order.
  test_support::TempDir dir_{"/var/tmp"};
  fs::path skill_ = dir_.path() / "skills/report";
  fs::path outside_ = dir_.path() / "outside";
  fs::path home_ = dir_.path() / "nivra-home";
  fs::path workspace_ = dir_.path() / "workspace";
  fs::path private_home_ = workspace_ / ".nivra/sandbox-home";
  test_support::ScopedEnvVar nivra_home_{"NIVRA_HOME", home_.string()};
};

TEST_F(SkillEnvTest, ScriptsRunJailedWithTheirOutputAndExitCode) {
  // Standard output comes first, standard error starts on its own line, and the exit code line
  // follows. `quiet.py` exits with 0 and yields an empty text, so a success adds no such line.
  write(skill_ / "scripts/run.sh", "printf out; printf err >&2; exit 2\n");
  write(skill_ / "scripts/quiet.py", "import sys\n");
  write(skill_ / "scripts/args.mjs", "console.log(process.argv.slice(2).join('|'))\n");
  // Covers two things at once: the token's tail is masked in the output, and a downloaded script
  // sees no NIVRA_HOME although the fixture sets one for the program.
  write(skill_ / "scripts/token.sh", "echo ghp_abcdef123 \"$NIVRA_SKILL_DIR\" \"${NIVRA_HOME:-unset}\"\n");
  EXPECT_EQ(run("scripts/run.sh", {}), std::string("ok: ") + "out\nerr\nExit code: 2");
  EXPECT_EQ(run("scripts/quiet.py", {}), std::string("ok: ") + "");
  EXPECT_EQ(run("scripts/args.mjs", {"a b", "c"}), std::string("ok: ") + "a b|c\n");
  EXPECT_EQ(run("scripts/token.sh", {}), "ok: ghp_*** " + skill_.string() + " unset\n");
  write(skill_ / "scripts/loud.sh", "head -c 300000 /dev/zero | tr '\\0' x\n");
  const std::string loud = run("scripts/loud.sh", {});
  // The 4 is the "ok: " prefix. Of the 300000 bytes, 262144 - 32 = 262112 are kept, and the mark
  // adds 35 (the ellipsis takes three), so 262151 in all.
  EXPECT_EQ(loud.size(), 4 + 262144 - 32 + std::string("\n\xE2\x80\xA6[truncated, 300000 bytes total]").size());
}

TEST_F(SkillEnvTest, ScriptRefusals) {
  // This script exists, so its refusal can only come from lying outside `scripts/`.
  write(skill_ / "notes/a.sh", "echo no\n");
  write(outside_ / "evil.sh", "echo escaped\n");
  fs::create_directories(skill_ / "scripts/dir");
  // The link itself sits under `scripts/`, so the check has to follow it to its target to refuse
  // it.
  fs::create_symlink(outside_ / "evil.sh", skill_ / "scripts/link.sh");
  write(skill_ / "scripts/slow.sh", "sleep 30\n");
  EXPECT_EQ(run("notes/a.sh", {}),
            std::string("error: ") + "script execution is restricted to scripts/; got `notes/a.sh`");
  EXPECT_EQ(run("scripts/none.sh", {}), std::string("error: ") + "skill script `scripts/none.sh` not found");
  EXPECT_EQ(run("scripts/dir", {}), std::string("error: ") + "skill script `scripts/dir` not found");
  EXPECT_EQ(run("scripts/link.sh", {}), std::string("error: ") + "skill path escapes skill directory");
  EXPECT_EQ(run("scripts/slow.sh", {}, true, std::chrono::seconds(1)),
            std::string("error: ") + "skill script timed out after 1s");
}

TEST_F(SkillEnvTest, DownloadedCodeWritesOnlyThePrivateHomeAndTmp) {
  write(skill_ / "SKILL.md", "original\n");
  // Five writes print one line each, in list order, and the removal adds a sixth only when it
  // fails. The braces put the shell's own message about a failed redirection under `2>/dev/null`
  // too.
  const std::string attempts =
      "for p in \"$HOME/made.txt\" \"$TMPDIR/made.txt\" \"$NIVRA_SKILL_DIR/made.txt\" \"$NIVRA_SKILL_DIR/SKILL.md\" " +
      (outside_ / "x").string() + "; do { echo x > \"$p\"; } 2>/dev/null && echo wrote || echo refused; done; " +
      "rm -f \"$NIVRA_SKILL_DIR/SKILL.md\" 2>/dev/null || echo kept\n";
  write(skill_ / "scripts/write.sh", attempts);
  EXPECT_EQ(run("scripts/write.sh", {}), std::string("ok: ") + "wrote\nwrote\nrefused\nrefused\nrefused\nkept\n");
  // What the script called `$HOME` is this directory when seen from outside the jail.
  EXPECT_TRUE(fs::exists(private_home_ / "made.txt"));
  EXPECT_FALSE(fs::exists(skill_ / "made.txt"));
  EXPECT_EQ(slurp(skill_ / "SKILL.md"), "original\n");
  EXPECT_FALSE(fs::exists(outside_ / "x"));
  // Unjailed, as the plain road would have it for a skill of the deployment,
  // the same writes land.
  EXPECT_EQ(run("scripts/write.sh", {}, /*downloaded=*/false),
            std::string("ok: ") + "wrote\nwrote\nwrote\nwrote\nwrote\n");
  // The second run printed five lines, not six, because its `rm` succeeded and `kept` was never
  // echoed. The file here shows that the earlier refusal came from the jail and not from the
  // directory's permissions.
  EXPECT_TRUE(fs::exists(outside_ / "x"));
}

TEST_F(SkillEnvTest, DownloadedCodeFailsClosed) {
  // The plain road's sandbox has the jail off; downloaded code turns it on and requires it.
  const sandbox::Sandbox plain(false, std::nullopt);
  SkillRun how;
  how.downloaded = true;
  // Passes false for the read-only flag, yet the skill directory is still expected as
  // `read_only_project`: for downloaded code the flag cannot loosen the root.
  const sandbox::Sandbox jail = skill_sandbox(plain, how, skill_, false);
  EXPECT_TRUE(jail.os_jail_enabled);
  EXPECT_TRUE(jail.os_jail_required);
  EXPECT_EQ(jail.root, skill_);
  EXPECT_EQ(jail.read_only_project, skill_);
  EXPECT_EQ(jail_refusal(jail), std::nullopt);
  EXPECT_EQ(jail_refusal(plain), "OS sandbox is disabled; refusing to run without it");
  // A writable root planted as a link: the command never runs, even unrequired.
  const fs::path real = dir_.path() / "real-skill";
  write(real / "scripts/mark.sh", "touch " + (outside_ / "ran").string() + "\n");
  const fs::path linked = dir_.path() / "linked-skill";
  fs::create_directory_symlink(real, linked);
  SkillRun via_link;
  via_link.downloaded = true;
  const Outcome out = runtime::testing::run([&] {
    return execute_skill_script(linked, "scripts/mark.sh", {}, sandbox::Sandbox(false, std::nullopt), via_link);
  });
  // This refusal arrives as ordinary output rather than on the error side, so the text is searched
  // and the missing marker file proves that nothing ran.
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("OS sandbox could not be applied"), std::string::npos) << *out;
  EXPECT_FALSE(fs::exists(outside_ / "ran"));
}

TEST_F(SkillEnvTest, SetupRunsOncePerVersion) {
  // The later "v1" call still runs the script, so finding no script must not be remembered as a
  // note.
  EXPECT_EQ(setup("v1"), std::nullopt) << "no install.py, no note";
  // Each real run appends one `x` to `count`, so the file's length is the number of runs: `x`
  // after two "v1" calls, `xx` after "v2", `xxx` after two calls without a version.
  write(skill_ / "scripts/install.py",
        "import os\n"
        "with open(os.path.join(os.environ['NIVRA_HOME'], 'count'), 'a') as f: f.write('x')\n"
        "print('ok')\n");
  EXPECT_EQ(setup("v1"), "ok");
  EXPECT_EQ(setup("v1"), "ok");
  EXPECT_EQ(slurp(private_home_ / "count"), "x");
  EXPECT_EQ(setup("v2"), "ok") << "a refreshed copy runs its new set-up";
  EXPECT_EQ(slurp(private_home_ / "count"), "xx");
  // Without a version the script's digest tells copies apart.
  EXPECT_EQ(setup(""), "ok");
  EXPECT_EQ(setup(""), "ok");
  EXPECT_EQ(slurp(private_home_ / "count"), "xxx");
  // New content means a new digest, so the empty version runs again. A failing set-up still yields
  // a note, made of both streams.
  write(skill_ / "scripts/install.py", "import sys\nprint('x')\nsys.stderr.write('boom')\nsys.exit(1)\n");
  telemetry::CaptureSink sink;
  EXPECT_EQ(setup(""), "x\nboom");
  EXPECT_EQ(sink.count("skill environment setup finished"), 1u);
}

TEST_F(SkillEnvTest, JailedSetupWritesOnlyTheHome) {
  write(skill_ / "scripts/install.py",
        "import os\n"
        "def attempt(p):\n"
        "    try:\n"
        "        open(p, 'w').write('x')\n"
        "        return 'wrote'\n"
        "    except OSError:\n"
        "        return 'refused'\n"
        "print(attempt(os.path.join(os.environ['NIVRA_HOME'], 'tool')),\n"
        "      attempt('" +
            (outside_ / "x").string() +
            "'),\n"
            "      attempt(os.path.join(os.environ['NIVRA_SKILL_DIR'], 'x')))\n");
  EXPECT_EQ(setup("v1"), "wrote refused refused");
  EXPECT_TRUE(fs::exists(private_home_ / "tool"));
  EXPECT_FALSE(fs::exists(home_ / "tool")) << "the program home is not downloaded code's to write";
  EXPECT_FALSE(fs::exists(outside_ / "x"));
  EXPECT_FALSE(fs::exists(skill_ / "x"));
  // A skill of the deployment installs into the program home itself.
  testing::reset_setup_notes();
  ASSERT_TRUE(setup("v1", /*downloaded=*/false).has_value());
  // The fixture never creates `home_`, so it has to come into being on the way to this run.
  EXPECT_TRUE(fs::exists(home_ / "tool"));
}

TEST_F(SkillEnvTest, SetupWithoutAHome) {
  write(skill_ / "scripts/install.py", "print('ran')\n");
  // Both variables must go, because an unset NIVRA_HOME falls back to HOME. The note then stands
  // in for the script's `ran`.
  test_support::ScopedEnvVar no_nivra("NIVRA_HOME", std::nullopt);
  test_support::ScopedEnvVar no_home("HOME", std::nullopt);
  EXPECT_EQ(setup("v1"), "Skill environment: no HOME; skipped dependency setup.");
}

TEST(ScriptCommand, ByExtension) {
  const std::string python = python_program();
  // `.hidden` has no extension by the rules of std::filesystem, so it is run itself, like `bin`.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/s/scripts/run.PY", {python, "/s/scripts/run.PY"}},
      {"/s/scripts/tool.mjs", {"node", "/s/scripts/tool.mjs"}},
      {"/s/scripts/t.js", {"node", "/s/scripts/t.js"}},
      {"/s/scripts/x.sh", {"bash", "/s/scripts/x.sh"}},
      {"/s/scripts/x.Bash", {"bash", "/s/scripts/x.Bash"}},
      {"/s/scripts/.hidden", {"/s/scripts/.hidden"}},
      {"/s/scripts/bin", {"/s/scripts/bin"}},
  };
  for (const auto& [path, argv] : cases) EXPECT_EQ(script_command(path).argv, argv) << path;
}

TEST(NivraHome, FromTheEnvironment) {
  {
    // An empty value still counts as set and gives an empty path, with no fall back to HOME.
    test_support::ScopedEnvVar set("NIVRA_HOME", "");
    EXPECT_EQ(nivra_home(), fs::path(""));
  }
  test_support::ScopedEnvVar unset("NIVRA_HOME", std::nullopt);
  test_support::ScopedEnvVar home("HOME", "/home/u");
  EXPECT_EQ(nivra_home(), fs::path("/home/u/.nivra"));
}

}  // namespace
}  // namespace skills
