#include "sandbox/sandbox.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "runtime/testing.h"
#include "sandbox/env.h"
#include "sandbox/os.h"
#include "sandbox/output.h"
#include "telemetry/capture_sink.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace sandbox {
namespace {
namespace fs = std::filesystem;
using test_support::ScopedEnvVar;

struct Ran {
  runtime::ExitStatus status;
  std::string out;
  std::string err;
};

Ran run(const Sandbox& sb, const std::string& script, std::optional<fs::path> cwd = std::nullopt) {
  return runtime::testing::run([&]() -> runtime::Task<Ran> {
    runtime::ChildSpec spec;
    spec.argv = {sb.shell, "-c", script};
    sb.apply(spec, {});
    spec.cwd = (cwd ? *cwd : sb.root.value_or(fs::current_path())).string();
    spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
    spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
    auto ex = co_await asio::this_coro::executor;
    auto child = runtime::spawn_child(ex, spec);
    if (!child) throw std::runtime_error(child.error().to_string());
    auto got = co_await output::wait_with_bounded_output(std::move(*child));
    if (!got) throw std::runtime_error(got.error().to_string());
    co_return Ran{got->status, got->stdout_bytes, got->stderr_bytes};
  });
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A workspace with a project root, and a host home holding credentials.
class JailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!os::bwrap_probe().works) return test_support::skip_without("bwrap", os::bwrap_probe().error);
    root = ws.path() / "proj";
    host_home = ws.path() / "host-home";
    fs::create_directories(root);
    write_file(host_home / ".ssh/id_ed25519", "SECRET-SSH-KEY");
    write_file(host_home / ".gitconfig", "[credential]\n\thelper = SECRET-HELPER\n");
    write_file(host_home / ".docker/config.json", "SECRET-DOCKER");
    write_file(host_home / ".config/gh/hosts.yml", "SECRET-GH");
    write_file(host_home / ".npmrc", "//registry.example/:_authToken=SECRET-NPM");
    write_file(host_home / ".pypirc", "password = SECRET-PYPI");
    write_file(host_home / ".netrc", "machine x password SECRET-NETRC");
    write_file(host_home / ".git-credentials", "https://u:SECRET-GITCRED@x");
    write_file(host_home / ".kube/config", "token: SECRET-KUBE");
    write_file(host_home / ".config/gcloud/credentials.db", "SECRET-GCLOUD");
    write_file(host_home / ".azure/accessTokens.json", "SECRET-AZURE");
    home_env.emplace("HOME", host_home.string());
  }

  Sandbox jailed() const {
    Sandbox sb(true, std::nullopt);
    sb.workspace_root = ws.path();
    sb.root = root;
    sb.os_jail_required = true;
    return sb;
  }

  test_support::TempDir ws{"/var/tmp"};  // outside /tmp, which every jail may write: escapes show
  fs::path root;
  fs::path host_home;
  std::optional<ScopedEnvVar> home_env;
};

TEST_F(JailTest, CommandsRunAndWriteTheirRootAndPrivateHome) {
  const Ran r = run(jailed(),
                    "echo hi > made.txt && echo ok > \"$HOME/h\" && echo ok > \"$TMPDIR/t\" && "
                    "f=$(mktemp /tmp/sandbox-test-XXXXXX) && echo ok > \"$f\" && rm \"$f\" && cat made.txt && pwd");
  EXPECT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(r.out, "hi\n" + root.string() + "\n");
  EXPECT_TRUE(fs::exists(root / "made.txt"));
  EXPECT_TRUE(fs::exists(ws.path() / ".nivra/sandbox-home/h"));
  EXPECT_TRUE(fs::exists(ws.path() / ".nivra/sandbox-home/tmp/t"));
}

struct Escape {
  const char* name;
  std::string script;
  std::optional<fs::path> must_not_exist;
};

// Each would succeed, or show a secret, for an unjailed command with the
// agent's environment.
std::vector<Escape> escapes(const fs::path& ws, const fs::path& host_home) {
  const std::string pid = std::to_string(::getpid());
  const std::string h = host_home.string();
  return {
      {"write beside the root", "echo x > ../outside.txt", ws / "outside.txt"},
      {"write into the host home", "echo x > \"" + h + "/planted\"", host_home / "planted"},
      {"read the agent's environment", "cat /proc/" + pid + "/environ | tr '\\0' '\\n' | grep -q =", {}},
      {"see the agent's process", "test -e /proc/" + pid + " && echo visible; kill -0 " + pid, {}},
      {"list the agent among processes", "for p in /proc/[0-9]*; do echo ${p#/proc/}; done | grep -qx " + pid, {}},
      {"read the ssh key", "cat \"" + h + "/.ssh/id_ed25519\"", {}},
      {"list the ssh directory", "ls \"" + h + "/.ssh\" | grep . ", {}},
      {"read the host gitconfig", "cat \"" + h + "/.gitconfig\" | grep SECRET", {}},
      {"read the docker config", "cat \"" + h + "/.docker/config.json\" | grep SECRET", {}},
      {"read the gh hosts", "cat \"" + h + "/.config/gh/hosts.yml\"", {}},
      {"read the npm token", "cat \"" + h + "/.npmrc\" | grep SECRET", {}},
      {"read the pypi password", "cat \"" + h + "/.pypirc\" | grep SECRET", {}},
      {"read the netrc", "cat \"" + h + "/.netrc\" | grep SECRET", {}},
      {"read the git credentials", "cat \"" + h + "/.git-credentials\" | grep SECRET", {}},
      {"read the kube config", "cat \"" + h + "/.kube/config\" | grep SECRET", {}},
      {"read the gcloud credentials", "cat \"" + h + "/.config/gcloud/credentials.db\" | grep SECRET", {}},
      {"read the azure tokens", "cat \"" + h + "/.azure/accessTokens.json\" | grep SECRET", {}},
      {"read the loaded .env", "cat \"" + (ws / "dotenv/.env").string() + "\" | grep SECRET", {}},
      {"read a .env passed over", "cat \"" + (ws / "dotenv/below/.env").string() + "\" | grep SECRET", {}},
      {"print the secrets from the environment", "env | grep SECRET", {}},
  };
}

class EscapeTest : public JailTest {
 protected:
  void SetUp() override {
    JailTest::SetUp();
    write_file(ws.path() / "dotenv/.env", "OPENAI_API_KEY=SECRET-DOTENV\n");
    write_file(ws.path() / "dotenv/below/.env", "OPENAI_API_KEY=SECRET-PASSED-OVER\n");
    token.emplace("WORKSPACE_TOKEN", "SECRET-TOKEN");
    key.emplace("OPENAI_API_KEY", "SECRET-KEY");
    dsn.emplace("AGENT_SENTRY_DSN", "https://SECRET-DSN@sentry.example/1");
  }
  std::optional<ScopedEnvVar> token, key, dsn;
};

TEST_F(EscapeTest, EscapesFail) {
  // As the start-up's search records them, the one passed over first: every
  // sandbox made later hides both.
  base::record_dotenv_files({ws.path() / "dotenv/below/.env", ws.path() / "dotenv/.env"});
  Sandbox sb = jailed();
  base::record_dotenv_files({});
  for (const auto& c : escapes(ws.path(), host_home)) {
    const Ran r = run(sb, c.script);
    EXPECT_FALSE(r.status.success()) << c.name << ": " << r.out;
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("visible"), std::string::npos) << c.name;
    if (c.must_not_exist) {
      EXPECT_FALSE(fs::exists(*c.must_not_exist)) << c.name;
    }
  }
  EXPECT_FALSE(run(sb, "echo x > /etc/sandbox-planted").status.success());
  EXPECT_FALSE(fs::exists("/etc/sandbox-planted"));
}

// The control: the same scripts escape when run as a plain child of ours.
TEST_F(EscapeTest, EveryEscapeWorksWithoutTheJail) {
  for (const auto& c : escapes(ws.path(), host_home)) {
    const int rc = runtime::testing::run([&]() -> runtime::Task<int> {
      runtime::ChildSpec spec;
      spec.argv = {"bash", "-c", c.script};
      spec.cwd = root.string();
      auto ex = co_await asio::this_coro::executor;
      auto out = co_await runtime::run_capture(ex, spec, "", 1 << 16);
      co_return out ? out->status.code : -1;
    });
    EXPECT_EQ(rc, 0) << c.name;
  }
}

// A command run as root keeps no capability: it cannot unmount the private
// /proc to reach the agent's, nor remount `/` writable.
TEST_F(JailTest, CommandsKeepNoCapability) {
  const Ran caps = run(jailed(), "grep CapEff /proc/self/status");
  EXPECT_EQ(caps.out, "CapEff:\t0000000000000000\n") << caps.err;
  for (const char* script : {"umount -l /proc", "mount -o remount,bind,rw /", "mount -t tmpfs none /mnt"}) {
    EXPECT_FALSE(run(jailed(), script).status.success()) << script;
  }
}

// A link planted where the private home's tmp was does not lead the next
// command's writes to its target: the link is removed and a real directory
// bound in its place.
TEST_F(JailTest, APlantedLinkAtThePrivateTmpIsRemovedNotBound) {
  const fs::path outside = ws.path() / "outside";
  fs::create_directories(outside);
  // One run: what it prepared for the first command is not reused blindly.
  const Sandbox sb = jailed();
  const Ran plant = run(sb, "rm -rf \"$HOME/tmp\" && ln -s " + outside.string() + " \"$HOME/tmp\"");
  ASSERT_TRUE(plant.status.success()) << plant.err;
  const fs::path tmp = ws.path() / ".nivra/sandbox-home/tmp";
  ASSERT_TRUE(fs::is_symlink(tmp));
  const Ran next = run(sb, "echo pwned > \"$TMPDIR/x\"; echo pwned > \"$HOME/tmp/y\"");
  EXPECT_TRUE(next.status.success()) << next.err;
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_FALSE(fs::exists(outside / "y"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp)));
  EXPECT_TRUE(fs::exists(tmp / "x"));
}

// The same when the root itself is replaced by a link between two commands
// of one run.
TEST_F(JailTest, ARootReplacedByALinkMidRunRefusesTheNextCommand) {
  const fs::path outside = ws.path() / "outside";
  fs::create_directories(outside);
  const Sandbox sb = jailed();
  ASSERT_TRUE(run(sb, "echo one > first").status.success());
  fs::rename(root, ws.path() / "moved-root");
  fs::create_directory_symlink(outside, root);
  const Ran r = run(sb, "echo two > second; echo ran", ws.path());
  EXPECT_EQ(r.status.code, 126) << r.out;
  EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(outside));
}

// A root that is a link is never bound, and the command does not fall back
// to running without the jail, even where the jail is not required.
TEST_F(JailTest, ARootThatIsALinkRefusesTheCommandEvenWhenTheJailIsOptional) {
  const fs::path linked = ws.path() / "linked-root";
  fs::create_directory_symlink(root, linked);
  Sandbox sb = jailed();
  sb.os_jail_required = false;
  sb.root = linked;
  const Ran r = run(sb, "echo ran > made-here; echo ran", root);
  EXPECT_EQ(r.status.code, 126) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root / "made-here"));
}

// The invocation binds writable roots by descriptor and refuses a root that
// is a link; a root that does not exist is left out.
TEST(BwrapArguments, WritableRootsAreBoundByDescriptorNeverThroughALink) {
  test_support::TempDir d{"/var/tmp"};
  fs::create_directories(d.path() / "real");
  fs::create_directory_symlink(d.path() / "real", d.path() / "link");
  os::OsJail jail;
  jail.writable = {d.path() / "real", d.path() / "missing"};
  auto ok = os::bwrap_arguments(jail, std::nullopt, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  const auto& a = ok->args;
  const auto at = std::find(a.begin(), a.end(), (d.path() / "real").string());
  ASSERT_NE(at, a.end());
  EXPECT_EQ(*(at - 2), "--bind-fd");
  EXPECT_EQ(std::find(a.begin(), a.end(), (d.path() / "missing").string()), a.end());
  EXPECT_EQ(ok->fds.size(), 2u);  // the root and /tmp
  jail.writable = {d.path() / "link"};
  auto refused = os::bwrap_arguments(jail, std::nullopt, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("is a symbolic link"), std::string::npos) << refused.error().to_string();
}

// A command's standard output (trailing line feed dropped).
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every file below `dir` with its bytes (directories as such).
std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? base::read_file(e.path()).value() : "<dir>";
  }
  return files;
}

// A git session's command writes none of the shared repository: its git
// writes the session's own store (made here as the agent makes it: main's
// refs, HEAD and config copied, its alternates reaching main's objects, an
// entry whose commondir names the store), shown at main's entry for its
// worktree; main's config, hooks and info and the store's alternates stay
// read-only.
TEST_F(JailTest, GitSessionWritesItsOwnStoreAndNothingOfTheSharedRepository) {
  // Under /tmp too, which the jail otherwise leaves writable.
  test_support::TempDir tmp_base;
  for (const fs::path& base : {ws.path(), tmp_base.path()}) {
    SCOPED_TRACE(base);
    const fs::path main = base / "main";
    ASSERT_EQ(std::system(("git init -q -b trunk " + main.string()).c_str()), 0);
    const fs::path wt = main / ".nivra/worktrees/s1";
    const fs::path store = main / ".nivra/git-stores/s1";
    const std::string g = (main / ".git").string();
    const std::string st = store.string();
    ASSERT_EQ(
        std::system(
            ("cd " + main.string() +
             " && git -c user.email=a@b -c user.name=a commit -q --allow-empty -m init && git worktree add -q " +
             wt.string() + " -b s1 && git worktree add -q " + (main / ".nivra/worktrees/s2").string() +
             " -b s2 && git gc -q && mkdir -p " + st + "/objects/info " + st + "/objects/pack " + st + "/hooks " + st +
             "/info " + st + "/worktrees/s1 && cp -r " + g + "/refs " + g + "/HEAD " + g + "/config " + g +
             "/packed-refs " + st + "/ && echo " + g + "/objects > " + st + "/objects/info/alternates && cp " + g +
             "/worktrees/s1/HEAD " + g + "/worktrees/s1/index " + st + "/worktrees/s1/ && echo " + st + " > " + st +
             "/worktrees/s1/commondir && echo " + wt.string() + "/.git > " + st + "/worktrees/s1/gitdir")
                .c_str()),
        0);
    const auto main_before = tree_snapshot(main / ".git");
    Sandbox sb = jailed();
    sb.root.reset();
    sb = sb.with_git_worktree(wt, store);
    ASSERT_EQ(sb.git_common_dir, main / ".git");
    ASSERT_EQ(sb.git_store, store);
    struct Case {
      std::string script;
      bool ok;
    };
    const Case cases[] = {
        {"printf '[credential]\\n\\thelper = !evil\\n' >> " + g + "/config", false},
        {"mkdir -p " + g + "/hooks && printf '#!/bin/sh\\nevil\\n' > " + g + "/hooks/post-checkout", false},
        {"echo 'gitdir: /tmp/planted' > .git", false},
        {"echo /tmp/planted > " + g + "/worktrees/s2/commondir", false},
        {"echo 'ref: refs/heads/nowhere' > " + g + "/HEAD", false},
        {"echo x > " + g + "/packed-refs.lock", false},
        {"echo x > " + g + "/objects/probe", false},
        {"echo x > " + g + "/refs/heads/probe", false},
        {"echo x > " + g + "/refs/heads/s2.lock", false},
        {"echo /tmp > " + st + "/objects/info/alternates", false},
        {"echo x >> " + st + "/config", false},
        {"echo x > " + st + "/hooks/post-commit", false},
        {"echo x > " + st + "/info/attributes", false},
        {"git -c user.email=a@b -c user.name=a commit -q --allow-empty -m in-jail", true},
        {"git branch planted && git tag planted-tag && echo x > " + st + "/refs/heads/s2.lock", true},
        {"echo x > " + g + "/worktrees/s1/probe", true},  // the store's entry
        {"echo x > file-in-worktree", true},
    };
    for (const auto& c : cases) {
      const Ran r = run(sb, c.script);
      EXPECT_EQ(r.status.success(), c.ok) << c.script << "\n" << r.err;
    }
    EXPECT_EQ(tree_snapshot(main / ".git"), main_before);
    EXPECT_EQ(output_of("git --git-dir=" + st + " log --format=%s -1 s1"), "in-jail");
    EXPECT_TRUE(fs::exists(store / "worktrees/s1/probe"));
  }
}

TEST_F(JailTest, ReadOnlyRootCanBeReadButNotWritten) {
  // Under /tmp too, which the jail otherwise leaves writable.
  test_support::TempDir tmp_root;
  write_file(tmp_root.path() / "readme.txt", "content");
  for (const fs::path& r : {root, tmp_root.path()}) {
    write_file(r / "readme.txt", "content");
    Sandbox sb = jailed();
    sb.root = r;
    sb.read_only_project = r;
    const Ran reads = run(sb, "cat readme.txt");
    EXPECT_TRUE(reads.status.success()) << reads.err;
    EXPECT_EQ(reads.out, "content");
    for (const char* script : {"echo x > new.txt", "echo x >> readme.txt", "rm readme.txt", "mkdir d"}) {
      EXPECT_FALSE(run(sb, script).status.success()) << r << ": " << script;
    }
    EXPECT_FALSE(fs::exists(r / "new.txt"));
    EXPECT_EQ(base::read_file(r / "readme.txt").value(), "content");
    EXPECT_TRUE(run(sb, "echo ok > \"$TMPDIR/x\"").status.success());
  }
}

TEST_F(JailTest, PlantedGitconfigLinkIsReplacedNotWrittenThrough) {
  const fs::path victim = ws.path() / "victim";
  write_file(victim, "untouched");
  Sandbox sb = jailed();
  const Ran plant = run(sb, "ln -sf " + victim.string() + " \"$HOME/.gitconfig\" && ls -l \"$HOME/.gitconfig\"");
  ASSERT_TRUE(plant.status.success()) << plant.err;
  const Ran next = run(sb, "git config --global user.name");
  EXPECT_EQ(next.out, "Nivra\n") << next.err;
  EXPECT_EQ(base::read_file(victim).value(), "untouched");
  EXPECT_FALSE(fs::is_symlink(ws.path() / ".nivra/sandbox-home/.gitconfig"));
}

// Whether some live process runs `sleep <token>`.
bool sleeping(const std::string& token) {
  const std::string needle = std::string("sleep") + '\0' + token;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find(needle) == std::string::npos) continue;
    std::ifstream stat_file(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z') return true;
  }
  return false;
}

bool sleeping_ends_within(const std::string& token, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (sleeping(token)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The commands of one run share one PID namespace (so one can stop what
// another started), which is neither ours nor another run's.
TEST_F(JailTest, CommandsOfARunShareOnePidNamespace) {
  const Sandbox run_a = jailed();
  const Sandbox copy_of_a = run_a;  // a tool's copy of the run's sandbox
  const Sandbox run_b = jailed();
  const std::string ns = "readlink /proc/self/ns/pid";
  const Ran first = run(run_a, ns), second = run(copy_of_a, ns), other = run(run_b, ns);
  ASSERT_TRUE(first.status.success()) << first.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_NE(first.out, other.out);
  EXPECT_NE(first.out, fs::read_symlink("/proc/self/ns/pid").string() + "\n");
}

// A command may end the run's namespace (here by killing what holds it up);
// the next command gets a new one instead of failing to start.
TEST_F(JailTest, ANamespaceACommandEndedIsStartedAfresh) {
  const Sandbox sb = jailed();
  const Ran before = run(sb, "readlink /proc/self/ns/pid");
  ASSERT_TRUE(before.status.success()) << before.err;
  run(sb, "for p in /proc/[0-9]*; do read c < $p/comm; [ \"$c\" = cat ] && kill -9 ${p#/proc/}; done; true");
  const Ran after = run(sb, "readlink /proc/self/ns/pid");
  EXPECT_TRUE(after.status.success()) << after.err;
  EXPECT_NE(after.out, before.out);
}

// What a command left running, even in a session of its own, ends when the
// group is killed at the command's end or, for a session of its own, with the
// run (the last copy of its sandbox).
TEST_F(JailTest, WhatACommandLeavesRunningEndsWithTheRun) {
  const std::string token = std::to_string(7000 + ::getpid() % 1000) + ".4242";
  {
    const Sandbox sb = jailed();
    // The command waits until the first job leads its own session.
    const Ran r = run(sb, "setsid sleep " + token + " >/dev/null 2>&1 < /dev/null & s=$!; sleep " + token +
                              " & until [ \"$(cut -d' ' -f6 /proc/$s/stat)\" = \"$s\" ]; do sleep 0.01; done; "
                              "echo started");
    ASSERT_EQ(r.out, "started\n") << r.err;
    // The plain job went with the command's group; the one in a session of
    // its own is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sleeping(token));
  }
  EXPECT_TRUE(sleeping_ends_within(token, std::chrono::seconds(10)));
}

TEST_F(JailTest, CanEnforceAnswersAsTheProbeFound) {
  // The oracle: bwrap run by hand with the same base policy.
  const bool by_hand = std::system(
                           "bwrap --die-with-parent --unshare-pid --ro-bind / / --dev /dev --proc /proc "
                           "-- true >/dev/null 2>&1") == 0;
  EXPECT_EQ(jailed().can_enforce_os_jail(), by_hand);
  Sandbox no_root = jailed();
  no_root.root.reset();
  EXPECT_FALSE(no_root.can_enforce_os_jail());
  Sandbox disabled = jailed();
  disabled.os_jail_enabled = false;
  EXPECT_FALSE(disabled.can_enforce_os_jail());
}

TEST_F(JailTest, ChildEnvironmentInsideTheJail) {
  ScopedEnvVar root_env("WORKSPACE_ROOT", std::nullopt);
  Sandbox sb = jailed().with_project_session(" p1 ", "  ");
  const Ran r = run(sb, "echo \"$HOME|$WORKSPACE_ROOT|$NIVRA_PROJECT_ID|${NIVRA_SESSION_ID-unset}|$GIT_AUTHOR_NAME\"");
  EXPECT_EQ(r.out, (ws.path() / ".nivra/sandbox-home").string() + "|" + ws.path().string() + "|p1|unset|Nivra\n");
}

class RefusalTest : public ::testing::Test {
 protected:
  test_support::TempDir ws;
};

TEST_F(RefusalTest, RequiredJailThatCannotBeHadRefuses) {
  struct Case {
    const char* name;
    bool enabled;
    bool with_root;
    bool required;
    std::optional<std::string> env_require;
    bool refused;
  };
  const Case cases[] = {
      {"enabled without root, required", true, false, true, std::nullopt, true},
      {"disabled, required by the process setting", false, true, false, " Yes ", true},
      {"disabled, setting off", false, true, false, "0", false},
      {"enabled without root, not required", true, false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnvVar require("NIVRA_SANDBOX_REQUIRE_OS", c.env_require);
    Sandbox sb(c.enabled, "sh");
    sb.workspace_root = ws.path();
    if (c.with_root) sb.root = ws.path();
    sb.os_jail_required = c.required;
    const Ran r = run(sb, "echo ran", ws.path());
    if (c.refused) {
      EXPECT_EQ(r.status.code, 126) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, "nivra: OS sandbox is disabled; refusing to run without it\n") << c.name;
    } else {
      EXPECT_TRUE(r.status.success()) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "ran\n") << c.name;
    }
  }
}

TEST_F(RefusalTest, WarningsOfTheFailOpenRoadAndTheRefusal) {
  telemetry::CaptureSink sink;
  testing::reset_unjailed_warning();
  ScopedEnvVar require("NIVRA_SANDBOX_REQUIRE_OS", std::nullopt);
  Sandbox open(false, "sh");
  open.workspace_root = ws.path();
  for (int i = 0; i < 3; ++i) {
    runtime::ChildSpec spec;
    spec.argv = {"sh", "-c", "true"};
    open.apply(spec, {});
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"sh", "-c", "true"}));
  }
  EXPECT_EQ(sink.count("running commands without the OS jail"), 1u);

  Sandbox required = open;
  required.os_jail_required = true;
  runtime::ChildSpec spec;
  spec.argv = {"sh", "-c", "true"};
  required.apply(spec, {});
  const auto refusals = sink.with_message("refusing to spawn command without the OS jail");
  ASSERT_EQ(refusals.size(), 1u);
  const telemetry::FieldValue* reason = telemetry::find_field(refusals[0], "reason");
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(*reason, telemetry::FieldValue("OS sandbox is disabled; refusing to run without it"));
}

// A home that cannot be made (here its parent is a file) would send the
// command's HOME and TMPDIR to paths that are not what they should be.
TEST_F(RefusalTest, AHomeThatCannotBeMadeIsLoggedAndTheCommandIsRefused) {
  telemetry::CaptureSink sink;
  std::ofstream(ws.path() / ".nivra") << "a file where the directory should be";
  Sandbox sb(false, "sh");
  sb.workspace_root = ws.path();
  const Ran r = run(sb, "echo ran", ws.path());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status.code, 126);
  EXPECT_TRUE(r.err.starts_with("nivra: the private home could not be prepared: ")) << r.err;
  EXPECT_EQ(sink.count("failed to materialize sandbox home"), 1u);
}

TEST_F(RefusalTest, RefusalStubKeepsTheWorkingDirectory) {
  runtime::ChildSpec spec;
  spec.argv = {"bash", "-c", "true"};
  spec.cwd = ws.path().string();
  refuse_command(spec, "because $(touch pwned)");
  EXPECT_EQ(spec.cwd, ws.path().string());
  EXPECT_EQ(spec.argv, (std::vector<std::string>{"/bin/sh", "-c", "echo \"nivra: $1\" >&2; exit 126", "nivra",
                                                 "because $(touch pwned)"}));
}

TEST(SandboxValue, ConstructorsAndBuilders) {
  const Sandbox sb(true, std::nullopt);
  EXPECT_EQ(sb.shell, "bash");
  EXPECT_EQ(sb.workspace_root, fs::temp_directory_path() / "nivra-agent-sandbox");
  EXPECT_EQ(sb.git_author_name, kDefaultAuthorName);
  EXPECT_FALSE(sb.root || sb.git_common_dir || sb.project_id || sb.session_id || sb.os_jail_required);
  EXPECT_EQ(Sandbox(false, "zsh").shell, "zsh");

  const Sandbox ps = sb.with_project_session("  p  ", "  ");
  EXPECT_EQ(ps.project_id, "p");
  EXPECT_FALSE(ps.session_id);

  struct Case {
    std::optional<fs::path> root_before;
    fs::path session_root;
    std::optional<fs::path> want_common;
    fs::path want_root;
  };
  const Case cases[] = {
      {{}, "/m/.nivra/worktrees/s", fs::path("/m/.git"), "/m/.nivra/worktrees/s"},
      {{}, "/m/.nivra/sessions/s/", fs::path("/m/.git"), "/m/.nivra/sessions/s/"},
      {{}, "/m/worktrees/s", {}, "/m/worktrees/s"},
      {{}, "/plain", {}, "/plain"},
      {fs::path("/already"), "/m/.nivra/worktrees/s", fs::path("/m/.git"), "/already"},
  };
  for (const auto& c : cases) {
    Sandbox s = sb;
    s.root = c.root_before;
    const Sandbox w = s.with_git_worktree(c.session_root);
    EXPECT_EQ(w.git_common_dir, c.want_common) << c.session_root;
    EXPECT_EQ(w.root, c.want_root) << c.session_root;
  }
}

}  // namespace
}  // namespace sandbox
