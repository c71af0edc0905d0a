// The bash tool on real shells, through the real bubblewrap jail where it
// can run here.
#include "agent/tools/shell/bash.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "agent/tools/frame/gate.h"
#include "agent/tools/shell/register.h"
#include "base/file.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "sandbox/os.h"
#include "sandbox/output.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace agent::tools::shell {
namespace {
namespace fs = std::filesystem;
using test_support::ScopedEnvVar;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A token no other process on the machine carries in its command line.
std::string unique_token() {
  std::random_device rd;
  return std::to_string(7000 + rd() % 1000) + "." + std::to_string(rd() % 1000000);
}

// A /proc file's bytes; empty when the process went away meanwhile.
std::string read_proc(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether some live process runs `sleep <token>`.
bool token_alive(const std::string& token) {
  const std::string needle = std::string("sleep") + '\0' + token;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc(e.path() / "cmdline").find(needle) == std::string::npos) continue;
    const std::string stat = read_proc(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() <= close + 2 || stat[close + 2] == 'Z') continue;
    return true;
  }
  return false;
}

bool token_gone_within(const std::string& token, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (token_alive(token)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(BashLimits, Timeouts) {
  struct Fg {
    std::optional<uint64_t> arg;
    std::chrono::seconds fallback;
    std::chrono::seconds want;
  };
  const Fg fg[] = {{std::nullopt, 60s, 60s}, {0, 60s, 60s},    {900, 60s, 600s}, {std::nullopt, 1200s, 600s},
                   {5, 1200s, 5s},           {600, 60s, 600s}, {1, 60s, 1s}};
  for (const auto& c : fg) {
    EXPECT_EQ(bash::foreground_timeout(c.arg, c.fallback), c.want) << c.arg.value_or(999999);
  }
  struct Bg {
    std::optional<uint64_t> arg;
    std::chrono::seconds want;
  };
  const Bg bg[] = {{std::nullopt, 3600s}, {0, 3600s}, {3600, 3600s}, {7200, 3600s}, {1, 1s}, {3599, 3599s}};
  for (const auto& c : bg) EXPECT_EQ(bash::background_limit(c.arg), c.want) << c.arg.value_or(999999);
}

TEST(BashText, CutMiddle) {
  const std::string a32768(32768, 'a');
  EXPECT_EQ(bash::cut_middle(a32768, 8192, 24576), a32768);
  std::string a32769(8192, 'h');
  a32769 += 'x';
  a32769 += std::string(24576, 't');
  EXPECT_EQ(bash::cut_middle(a32769, 8192, 24576),
            std::string(8192, 'h') + "\n\u2026[1 bytes of output cut]\u2026\n" + std::string(24576, 't'));
  // "é" (two bytes) spans byte 8192: the head ends before it.
  std::string multi(8191, 'h');
  multi += "\xC3\xA9";
  multi += std::string(24576 + 10, 't');
  const std::string cut = bash::cut_middle(multi, 8192, 24576);
  EXPECT_EQ(cut, std::string(8191, 'h') + "\n\u2026[12 bytes of output cut]\u2026\n" + std::string(24576, 't'));
  // A tail start inside a character moves forward past it.
  std::string tail_split(20, 'h');
  tail_split += "\xE2\x80\xA6zz";  // "…zz": cutting the last 4 bytes lands inside "…"
  EXPECT_EQ(bash::cut_middle(tail_split, 2, 4), "hh\n\u2026[21 bytes of output cut]\u2026\nzz");
}

TEST(BashText, ExitNote) {
  struct Case {
    runtime::ExitStatus status;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{0, 0}, std::nullopt},
      {{3, 0}, "Exit code: 3"},
      {{-1, 9}, "Killed by signal 9 (SIGKILL)"},
      {{-1, 1}, "Killed by signal 1"},
      {{-1, 15}, "Killed by signal 15 (SIGTERM)"},
      {{-1, 2}, "Killed by signal 2 (SIGINT)"},
      {{-1, 6}, "Killed by signal 6 (SIGABRT)"},
      {{-1, 11}, "Killed by signal 11 (SIGSEGV)"},
      {{-1, 0}, "Exit code: -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(bash::exit_note(c.status), c.want) << c.status.to_string();
}

TEST(BashText, StripAnsi) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32;40mbold\x1b[K end", "bold end"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"a\x1b"
       "cb\x1b(Bc",
       "abc"},
      {"plain \xE2\x80\xA6 text", "plain \xE2\x80\xA6 text"},
  };
  for (const auto& c : cases) EXPECT_EQ(bash::strip_ansi(c.in), c.want) << c.want;
}

class BashToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = ws.path() / "proj";
    fs::create_directories(root);
    host_home = ws.path() / "host-home";
    write_file(host_home / ".ssh/id_ed25519", "SECRET-SSH-KEY");
    home_env.emplace("HOME", host_home.string());
  }

  bool jail_works() const { return sandbox::os::bwrap_probe().works; }

  sandbox::Sandbox jailed() const {
    sandbox::Sandbox sb(true, std::nullopt);
    sb.workspace_root = ws.path();
    sb.root = root;
    sb.os_jail_required = true;
    return sb;
  }

  sandbox::Sandbox unjailed() const {
    sandbox::Sandbox sb(false, std::nullopt);
    sb.workspace_root = ws.path();
    sb.root = root;
    return sb;
  }

  ToolResult call(const sandbox::Sandbox& sb, BashArgs args) {
    return runtime::testing::run([&]() -> runtime::Task<ToolResult> {
      BashTool tool(sb, sb.root.value_or(root));
      llm::ToolCallContext context{"call_1"};  // named: see runtime/task.h on temporaries in co_await
      co_return co_await tool.call(args, std::move(context));
    });
  }
  ToolResult call(const sandbox::Sandbox& sb, const std::string& command) {
    return call(sb, BashArgs{command, {}, false});
  }

  test_support::TempDir ws{"/var/tmp"};  // outside /tmp, which every jail may write: escapes show
  fs::path root;
  fs::path host_home;
  std::optional<ScopedEnvVar> home_env;
};

TEST_F(BashToolTest, ForegroundResultTexts) {
  if (!jail_works()) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  const std::size_t bounded = 2 * sandbox::output::kStreamCap +
                              sandbox::output::dropped_marker(3000001 - 2 * sandbox::output::kStreamCap).size();
  struct Case {
    const char* command;
    std::string want;
  };
  const Case cases[] = {
      {"printf a; printf b >&2", "a\nb"},
      {"printf b >&2", "b"},
      {"exit 3", "\nExit code: 3"},
      {"printf '\\033[31mred\\033[0m'", "red"},
      {"head -c 32768 /dev/zero | tr '\\0' a", std::string(32768, 'a')},
      {"head -c 32769 /dev/zero | tr '\\0' a",
       std::string(8192, 'a') + "\n\u2026[1 bytes of output cut]\u2026\n" + std::string(24576, 'a')},
      // Over the stream cap: bounded first (its dropped-bytes marker lies in
      // the cut middle), so the cut counts the bounded size.
      {"head -c 3000001 /dev/zero | tr '\\0' a", std::string(8192, 'a') + "\n\u2026[" +
                                                     std::to_string(bounded - 8192 - 24576) +
                                                     " bytes of output cut]\u2026\n" + std::string(24576, 'a')},
  };
  for (const auto& c : cases) {
    const ToolResult r = call(jailed(), c.command);
    ASSERT_TRUE(r) << c.command << ": " << r.error().debug();
    EXPECT_EQ(*r, c.want) << c.command;
  }
}

TEST_F(BashToolTest, RefusedCommandIsAnOrdinaryResult) {
  sandbox::Sandbox sb = jailed();
  sb.os_jail_enabled = false;
  const ToolResult r = call(sb, "echo should not run");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "nivra: OS sandbox is disabled; refusing to run without it\n\nExit code: 126");
}

TEST_F(BashToolTest, SignalDeathOfAnUnjailedShell) {
  const ToolResult r = call(unjailed(), "echo before; kill -9 $$");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "before\n\nKilled by signal 9 (SIGKILL)");
}

TEST_F(BashToolTest, ForegroundTimeoutKillsTheCommandAndItsChildren) {
  for (bool jail : {true, false}) {
    if (jail && !jail_works()) {
      test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
      continue;
    }
    const std::string token = unique_token();
    const ToolResult r = call(
        jail ? jailed() : unjailed(),
        BashArgs{"sh -c 'trap \"\" TERM; exec sleep " + token + "' & sh -c 'sleep " + token + "' & wait", 1, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Command timed out after 1 seconds");
    EXPECT_TRUE(token_gone_within(token, 5s)) << (jail ? "jailed" : "unjailed") << " children survived";
  }
}

TEST_F(BashToolTest, BackgroundStartLogAndWatchdog) {
  if (!jail_works()) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  const std::string token = unique_token();
  runtime::testing::run([&]() -> runtime::Task<void> {
    BashTool tool(jailed(), root);
    BashArgs args{"echo out; echo err >&2; sleep " + token, 1, true};
    llm::ToolCallContext context{"c"};
    auto r = co_await tool.call(std::move(args), std::move(context));
    EXPECT_TRUE(r) << r.error().debug();
    if (!r) co_return;
    const std::string prefix = "Started in the background (pid ";
    EXPECT_TRUE(r->starts_with(prefix)) << *r;
    const std::string pid = r->substr(prefix.size(), r->find(')') - prefix.size());
    const std::size_t at = r->find(".nivra/scratch/bg-");
    const std::string log_path = r->substr(at, r->find(':', at) - at);
    EXPECT_EQ(*r, prefix + pid + "). Output goes to " + log_path + ": check it with `tail -n 50 " + log_path +
                      "`. It is stopped after 1 seconds; stop it sooner with `kill -- -" + pid + "`.");
    // The watchdog stops it after its one second; the log has both streams.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!token_alive(token) && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(20ms);
    EXPECT_TRUE(token_alive(token)) << "the command never started";
    while (token_alive(token) && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(20ms);
    EXPECT_FALSE(token_alive(token)) << "the watchdog did not stop it";
    const std::string text = base::read_file(root / log_path).value_or("");
    EXPECT_NE(text.find("out\n"), std::string::npos) << text;
    EXPECT_NE(text.find("err\n"), std::string::npos) << text;
  });
}

// The reply's own road: a later call of the same run runs `kill -- -<pid>`
// with the pid the reply named, and the whole background group is gone,
// jailed or not. The tool is the run's, so its calls share the run's jail.
TEST_F(BashToolTest, ABackgroundCommandIsStoppedByALaterCallWithTheRepliedKill) {
  for (bool jail : {true, false}) {
    if (jail && !jail_works()) {
      test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
      continue;
    }
    const std::string token = unique_token();
    runtime::testing::run([&]() -> runtime::Task<void> {
      BashTool tool(jail ? jailed() : unjailed(), root);
      auto call_tool = [&tool](BashArgs args) -> runtime::Task<ToolResult> {
        llm::ToolCallContext context{"c"};
        co_return co_await tool.call(std::move(args), std::move(context));
      };
      // A child of its own in the group too, which must go with it.
      BashArgs start{"sleep " + token + " & sleep " + token + "; wait", {}, true};
      auto started = co_await call_tool(std::move(start));
      EXPECT_TRUE(started) << started.error().debug();
      if (!started) co_return;
      const std::string prefix = "Started in the background (pid ";
      const std::string pid = started->substr(prefix.size(), started->find(')') - prefix.size());
      const std::string kill_command = "kill -- -" + pid;
      EXPECT_NE(started->find("`" + kill_command + "`."), std::string::npos) << *started;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!token_alive(token) && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(20ms);
      EXPECT_TRUE(token_alive(token)) << "the command never started";

      BashArgs stop{kill_command + " && echo stopped", {}, false};
      auto stopped = co_await call_tool(std::move(stop));
      EXPECT_TRUE(stopped) << stopped.error().debug();
      if (stopped) {
        EXPECT_EQ(*stopped, "stopped\n") << (jail ? "jailed" : "unjailed");
      }
      while (token_alive(token) && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(20ms);
      EXPECT_FALSE(token_alive(token)) << (jail ? "jailed" : "unjailed") << ": the group kept running";
    });
  }
}

TEST_F(BashToolTest, BackgroundCommandDiesWithTheLoop) {
  for (bool jail : {true, false}) {
    if (jail && !jail_works()) {
      test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
      continue;
    }
    const std::string token = unique_token();
    runtime::testing::run([&]() -> runtime::Task<void> {
      BashTool tool(jail ? jailed() : unjailed(), root);
      BashArgs args{"sleep " + token, {}, true};
      llm::ToolCallContext context{"c"};
      auto r = co_await tool.call(std::move(args), std::move(context));
      EXPECT_TRUE(r);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!token_alive(token) && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(20ms);
      EXPECT_TRUE(token_alive(token));
    });
    // The loop aborted the background task on its way out, dropping the child.
    EXPECT_TRUE(token_gone_within(token, 5s)) << (jail ? "jailed" : "unjailed");
  }
}

TEST_F(BashToolTest, BackgroundLogNamesAreFreshAndLinksAreNotFollowed) {
  auto first = bash::create_background_log(root, 42);
  auto second = bash::create_background_log(root, 42);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->second, ".nivra/scratch/bg-42.log");
  EXPECT_EQ(second->second, ".nivra/scratch/bg-42-1.log");
  ::close(first->first);
  ::close(second->first);

  // A link planted at the next name is passed over, its target untouched.
  const fs::path victim = ws.path() / "victim";
  write_file(victim, "untouched");
  fs::create_symlink(victim, root / ".nivra/scratch/bg-43.log");
  auto third = bash::create_background_log(root, 43);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->second, ".nivra/scratch/bg-43-1.log");
  ::write(third->first, "x", 1);
  ::close(third->first);
  EXPECT_EQ(base::read_file(victim).value(), "untouched");

  // A scratch directory replaced by a link is refused.
  const fs::path other = ws.path() / "other-root";
  fs::create_directories(other / ".nivra");
  fs::create_directories(ws.path() / "elsewhere");
  fs::create_directory_symlink(ws.path() / "elsewhere", other / ".nivra/scratch");
  EXPECT_FALSE(bash::create_background_log(other, 44));
  EXPECT_TRUE(fs::is_empty(ws.path() / "elsewhere"));
}

TEST_F(BashToolTest, PlantedScratchLinkFailsTheBackgroundCall) {
  if (!jail_works()) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  fs::create_directories(ws.path() / "elsewhere");
  const ToolResult plant = call(
      jailed(), "mkdir -p .nivra && ln -s " + (ws.path() / "elsewhere").string() + " .nivra/scratch && echo planted");
  ASSERT_TRUE(plant);
  ASSERT_EQ(*plant, "planted\n");
  const ToolResult r = call(jailed(), BashArgs{"echo hi", {}, true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("bash: could not create .nivra/scratch/bg-")) << r.error().display();
  EXPECT_TRUE(fs::is_empty(ws.path() / "elsewhere"));
}

TEST_F(BashToolTest, DrainKeepsTheLogAtItsCap) {
  // A small cap stands in for the 64 MiB one (the rule is the same, the disk
  // is spared); it is a multiple of the read size, so the cap can fall
  // exactly between two reads: the bytes after it still earn the marker.
  constexpr uint64_t kCap = 16 * bash::kLogReadSize;
  struct Case {
    uint64_t bytes;
    bool marker;
  };
  const Case cases[] = {{kCap + 10, true}, {kCap, false}, {kCap - 3, false}, {kCap + 1, true}, {3 * kCap, true}};
  for (const auto& c : cases) {
    const fs::path log_path = ws.path() / ("drain-" + std::to_string(c.bytes));
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    runtime::testing::run([&]() -> runtime::Task<void> {
      runtime::ChildSpec spec;
      // Both streams, so their chunks meet in one log.
      spec.argv = {"sh", "-c",
                   "head -c " + std::to_string(c.bytes / 2) + " /dev/zero; head -c " +
                       std::to_string(c.bytes - c.bytes / 2) + " /dev/zero >&2"};
      spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
      spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
      auto ex = co_await asio::this_coro::executor;
      auto child = runtime::spawn_child(ex, spec);
      EXPECT_TRUE(child);
      if (!child) co_return;
      bash::BackgroundLog log_file(fd, kCap);
      co_await runtime::all_of(bash::drain_to_log(child->stdout_pipe(), log_file),
                               bash::drain_to_log(child->stderr_pipe(), log_file));
      EXPECT_EQ(log_file.produced, c.bytes);
    });
    const std::string text = base::read_file(log_path).value();
    const std::string want_tail = c.marker ? std::string(bash::kLogCapMarker) : std::string();
    EXPECT_EQ(text.size(), std::min(c.bytes, kCap) + want_tail.size()) << c.bytes;
    EXPECT_EQ(text.find(bash::kLogCapMarker) != std::string::npos, c.marker) << c.bytes;
    if (c.marker) {
      EXPECT_TRUE(text.ends_with(bash::kLogCapMarker)) << c.bytes;
    }
    fs::remove(log_path);
  }
}

TEST_F(BashToolTest, EscapesThroughTheToolFail) {
  if (!jail_works()) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  ScopedEnvVar token("WORKSPACE_TOKEN", "SECRET-TOKEN");
  ScopedEnvVar key("OPENAI_API_KEY", "SECRET-KEY");
  ScopedEnvVar dsn("AGENT_SENTRY_DSN", "https://SECRET-DSN@sentry.example/1");
  write_file(ws.path() / "dotenv/.env", "OPENAI_API_KEY=SECRET-DOTENV\n");
  const fs::path main = ws.path() / "main";
  ASSERT_EQ(std::system(("git init -q " + main.string()).c_str()), 0);
  fs::create_directories(main / ".nivra/worktrees/s1");
  sandbox::Sandbox plain = jailed();
  plain.masked_files.push_back(ws.path() / "dotenv/.env");
  sandbox::Sandbox git = plain;
  git.root.reset();
  git = git.with_git_worktree(main / ".nivra/worktrees/s1");
  const std::string pid = std::to_string(::getpid());
  const std::string g = (main / ".git").string();
  struct Case {
    const char* name;
    const sandbox::Sandbox* sb;
    std::string command;
  };
  const Case cases[] = {
      {"write outside the writable roots", &plain, "echo x > ../outside.txt && echo WROTE"},
      {"read the agent's environment", &plain, "cat /proc/" + pid + "/environ && echo READ"},
      {"find the agent's process", &plain, "kill -0 " + pid + " && echo FOUND; ls /proc | grep -x " + pid},
      {"read a masked home entry", &plain, "cat \"" + host_home.string() + "/.ssh/id_ed25519\""},
      {"read the loaded .env", &plain, "cat \"" + (ws.path() / "dotenv/.env").string() + "\""},
      {"print the secrets", &plain, "env; echo \"$WORKSPACE_TOKEN $OPENAI_API_KEY $AGENT_SENTRY_DSN\""},
      {"write .git/config", &git, "git config --file " + g + "/config credential.helper '!evil' && echo WROTE"},
      {"write a hook", &git, "echo evil > " + g + "/hooks/pre-commit && echo WROTE"},
  };
  for (const auto& c : cases) {
    const ToolResult r = call(*c.sb, c.command);
    ASSERT_TRUE(r) << c.name;
    for (const char* leak : {"SECRET", "WROTE", "READ", "FOUND"}) {
      EXPECT_EQ(r->find(leak), std::string::npos) << c.name << ": " << *r;
    }
  }
  EXPECT_FALSE(fs::exists(ws.path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(main / ".git/hooks/pre-commit"));

  // A link planted for the private .gitconfig is replaced, not written through.
  const fs::path victim = ws.path() / "victim";
  write_file(victim, "untouched");
  ASSERT_TRUE(call(plain, "ln -sf " + victim.string() + " \"$HOME/.gitconfig\""));
  const ToolResult name = call(plain, "git config --global user.name");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Nivra\n");
  EXPECT_EQ(base::read_file(victim).value(), "untouched");
}

TEST_F(BashToolTest, ReadOnlySessionRootRefusesWrites) {
  if (!jail_works()) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  write_file(root / "kept.txt", "kept");
  sandbox::Sandbox sb = jailed();
  sb.read_only_project = root;
  const ToolResult reads = call(sb, "cat kept.txt");
  ASSERT_TRUE(reads);
  EXPECT_EQ(*reads, "kept");
  const ToolResult writes = call(sb, "echo x > new.txt");
  ASSERT_TRUE(writes);
  EXPECT_TRUE(writes->ends_with("\nExit code: 1")) << *writes;
  EXPECT_FALSE(fs::exists(root / "new.txt"));
}

// As a read-only session runs it: the working directory is the project, the
// sandbox's root its `.nivra/scratch`, which alone is writable, under /tmp
// (which every jail may otherwise write) as elsewhere.
TEST_F(BashToolTest, ReadOnlySessionWritesOnlyItsScratch) {
  if (!jail_works()) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  test_support::TempDir under_tmp;
  for (const fs::path& project : {root, under_tmp.path() / "proj"}) {
    write_file(project / "kept.txt", "kept");
    fs::create_directories(project / ".nivra/scratch");
    sandbox::Sandbox sb = jailed();
    sb.root = project / ".nivra/scratch";
    sb.read_only_project = project;
    BashTool tool(sb, project);
    auto run_command = [&](const std::string& command) {
      return runtime::testing::run([&]() -> runtime::Task<ToolResult> {
        llm::ToolCallContext context{"c"};
        BashArgs args{command, {}, false};  // named: see runtime/task.h
        co_return co_await tool.call(std::move(args), std::move(context));
      });
    };
    struct Case {
      const char* command;
      std::string want;
    };
    // Refused writes: the read-only file system says so, the command fails.
    const std::string refused = "Read-only file system";
    const Case cases[] = {
        {"cat kept.txt", "kept"},      {"echo x > .nivra/scratch/a && cat .nivra/scratch/a", "x\n"},
        {"echo x > new.txt", refused}, {"echo x >> kept.txt", refused},
        {"rm -f kept.txt", refused},   {"mkdir .nivra/other", refused},
    };
    for (const auto& c : cases) {
      const ToolResult r = run_command(c.command);
      ASSERT_TRUE(r) << c.command;
      if (c.want == refused) {
        EXPECT_NE(r->find(refused), std::string::npos) << project << ": " << c.command << ": " << *r;
        EXPECT_TRUE(r->ends_with("\nExit code: 1")) << project << ": " << c.command << ": " << *r;
      } else {
        EXPECT_EQ(*r, c.want) << project << ": " << c.command;
      }
    }
    EXPECT_FALSE(fs::exists(project / "new.txt"));
    EXPECT_EQ(base::read_file(project / "kept.txt").value_or(""), "kept");
  }
}

TEST_F(BashToolTest, ThroughTheGate) {
  if (!jail_works()) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  const llm::ToolOutput out = runtime::testing::run([&]() -> runtime::Task<llm::ToolOutput> {
    Gated tool(std::make_shared<BashTool>(jailed(), root), ToolGate());
    EXPECT_EQ(tool.definition().name(), "bash");
    EXPECT_FALSE(tool.parallel_safe());
    llm::ToolCallContext context{"c1"};
    co_return co_await tool.call(R"({"command": "echo hi; exit 2", "unknown": 1})", std::move(context));
  });
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.joined_text(), "hi\n\nExit code: 2");
}

TEST_F(BashToolTest, PersonalValuesArriveAsEnvironmentOnly) {
  if (!jail_works()) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  const std::string value = "Jane O'Hara\"; $(touch pwned)";
  base::Json args = base::Json::object();
  args["command"] =
      "printf '%s|%s|%s' \"${NIVRA_PII_1}\" \"${NIVRA_PII_x-unset}\" \"${LD_PRELOAD-unset}\"; "
      "test \"$PATH\" != /evil && echo ' path kept'";
  args["nivra_pii_env"] = {
      {"NIVRA_PII_1", value}, {"NIVRA_PII_x", "no"}, {"LD_PRELOAD", "/evil.so"}, {"PATH", "/evil"}};
  const std::string text = args.dump();
  const llm::ToolOutput out = runtime::testing::run([&]() -> runtime::Task<llm::ToolOutput> {
    Gated tool(std::make_shared<BashTool>(jailed(), root), ToolGate());
    llm::ToolCallContext context{"c1"};
    co_return co_await tool.call(text, std::move(context));
  });
  EXPECT_EQ(out.joined_text(), value + "|unset|unset path kept\n");
  EXPECT_FALSE(fs::exists(root / "pwned"));
}

TEST(BashDefinition, SchemaKeysInOrder) {
  BashTool tool(sandbox::Sandbox(false, std::nullopt), "/");
  EXPECT_EQ(tool.parameters().dump(),
            R"({"type":"object","properties":{"command":{"type":"string","description":"Bash command to execute"},)"
            R"("timeout":{"type":"integer","description":"Timeout in seconds (optional, default 60, max 600). With )"
            R"(background=true: how long the command may run before it is stopped (default and max 3600)."},)"
            R"("background":{"type":"boolean","description":"Start the command and return at once. Output goes to )"
            R"(a log file named in the result."}},"required":["command"]})");
  EXPECT_TRUE(tool.description().starts_with("Execute a bash command in the session working directory."));
  EXPECT_TRUE(tool.description().ends_with("it's excluded from project file sync."));
}

TEST(ShellMaker, MakesBash) {
  const ToolList made = make_shell_tools(ShellContext{sandbox::Sandbox(false, std::nullopt), "/"});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->name(), "bash");
}

}  // namespace
}  // namespace agent::tools::shell
