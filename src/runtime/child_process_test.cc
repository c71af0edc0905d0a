#include "runtime/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/buffer.hpp>
#include <asio/read.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "runtime/testing.h"
#include "runtime/timer.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// As main does: a child closing its stdin early must be EPIPE, not our death.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr std::size_t kMax = 8 << 20;

ChildSpec sh(const std::string& script) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

Task<base::Result<Output>> capture(ChildSpec spec, std::string input = "", std::size_t max = kMax) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await run_capture(ex, std::move(spec), std::move(input), max);
}

// True when `pid` is gone or only a zombie awaiting a reaper that is not us.
bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Waits (without blocking the loop) for a killed process to disappear.
Task<bool> becomes_dead(pid_t pid) {
  for (int i = 0; i < 400 && !is_dead(pid); ++i) co_await sleep_for(5ms);
  co_return is_dead(pid);
}

// Reads stdout up to the first newline: the grandchild's pid printed by sh.
Task<pid_t> read_pid_line(asio::posix::stream_descriptor* pipe) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    co_await asio::async_read(*pipe, asio::buffer(&c, 1), asio::use_awaitable);
    line.push_back(c);
  }
  co_return static_cast<pid_t>(std::stoi(line));
}

// The pid a child wrote to `path`, once the whole line is there.
Task<pid_t> pid_written(std::string path) {
  for (;;) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') co_return static_cast<pid_t>(std::stoi(text));
    co_await sleep_for(2ms);
  }
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
  auto out = testing::run(
      []() -> Task<base::Result<Output>> { co_return co_await capture(sh("printf out; printf err >&2; exit 3")); });
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->status.code, 3);
  EXPECT_TRUE(out->status.exited());
  EXPECT_EQ(out->stdout_text.bytes, "out");
  EXPECT_EQ(out->stderr_text.bytes, "err");
}

TEST(ChildProcess, FeedsStdinThenEofAndDefaultsStdinToDevNull) {
  auto fed = testing::run([]() -> Task<base::Result<Output>> {
    ChildSpec spec{.argv = {"cat"}};
    co_return co_await capture(spec, "hello\nworld");
  });
  ASSERT_TRUE(fed.has_value()) << fed.error().to_string();
  EXPECT_EQ(fed->stdout_text.bytes, "hello\nworld");

  // With stdin from /dev/null, cat sees EOF at once instead of hanging on ours.
  auto null_in = testing::run([]() -> Task<base::Result<Output>> {
    ChildSpec spec{.argv = {"cat"}};
    co_return co_await capture(spec);
  });
  ASSERT_TRUE(null_in.has_value());
  EXPECT_TRUE(null_in->status.success());
  EXPECT_EQ(null_in->stdout_text.bytes, "");
}

TEST(ChildProcess, BigOutputOnBothPipesDoesNotDeadlockAndTruncationDrains) {
  // stderr is filled first: a reader that drains stdout first would wedge.
  const std::string script = "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; echo done >&2";
  auto full = testing::run([&]() -> Task<base::Result<Output>> { co_return co_await capture(sh(script)); });
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_TRUE(full->status.success());
  EXPECT_EQ(full->stdout_text.bytes.size(), 3000000u);
  EXPECT_EQ(full->stderr_text.bytes.size(), 3000005u);
  EXPECT_FALSE(full->stdout_text.truncated);

  auto cut = testing::run([&]() -> Task<base::Result<Output>> { co_return co_await capture(sh(script), "", 1000); });
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->status.success()) << "the child blocked on a pipe nobody drained";
  EXPECT_EQ(cut->stdout_text.bytes.size(), 1000u);
  EXPECT_TRUE(cut->stdout_text.truncated);
  EXPECT_TRUE(cut->stderr_text.truncated);
}

TEST(ChildProcess, StartFailuresComeBackAsErrors) {
  struct Case {
    ChildSpec spec;
    std::string fragment;
  };
  const Case cases[] = {
      {ChildSpec{.argv = {"/nonexistent/bin/tool"}}, "No such file or directory"},
      {ChildSpec{.argv = {"definitely-not-a-command-4f1e"}}, "No such file or directory"},
      {ChildSpec{.argv = {"/etc/hostname"}}, "spawning /etc/hostname"},
      {ChildSpec{.argv = {"pwd"}, .cwd = "/nonexistent/dir"}, "changing to the working directory"},
      {ChildSpec{.argv = {}}, "empty argv"},
      {ChildSpec{.argv = {"env"}, .env = {{"A=B", "1"}}}, "invalid environment variable"},
  };
  for (const auto& c : cases) {
    auto r = testing::run([&]() -> Task<base::Result<Output>> { co_return co_await capture(c.spec); });
    ASSERT_FALSE(r.has_value()) << c.fragment;
    EXPECT_NE(r.error().to_string().find(c.fragment), std::string::npos) << r.error().to_string();
  }
}

TEST(ChildProcess, EnvironmentReplacedOrInheritedWithOverridesAndCwd) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  auto replaced = testing::run([]() -> Task<base::Result<Output>> {
    ChildSpec spec{.argv = {"/usr/bin/env"}, .env_mode = ChildSpec::Env::kReplace, .env = {{"ONLY", "this"}}};
    co_return co_await capture(spec);
  });
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->stdout_text.bytes, "ONLY=this\n");

  auto inherited = testing::run([]() -> Task<base::Result<Output>> {
    ChildSpec spec = sh("printf '%s|%s|' \"$EXTRA\" \"$PATH\"; pwd");
    spec.env = {{"EXTRA", "x y"}};
    spec.cwd = "/tmp";
    co_return co_await capture(spec);
  });
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->stdout_text.bytes, std::string("x y|") + std::getenv("PATH") + "|/tmp\n");
}

TEST(ChildProcess, ChildGetsNoStrayDescriptorsAndDefaultSignals) {
  // A descriptor opened without CLOEXEC, as a careless library would.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(stray, 2);
  const std::string probe =
      "test -e /proc/self/fd/" + std::to_string(stray) + " && echo leaked; " + "yes | head -c 1 >/dev/null";
  auto r = testing::run([&]() -> Task<base::Result<Output>> { co_return co_await capture(sh(probe)); });
  ::close(stray);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text.bytes, "");
  // With SIGPIPE still ignored, `yes` would complain about a broken pipe.
  EXPECT_EQ(r->stderr_text.bytes, "");
}

// Passed descriptors arrive at 3, 4, ... in order, even when their sources
// sit where another one must go; nothing else is left open.
TEST(ChildProcess, PassedDescriptorsArriveInOrderAndNothingElse) {
  auto open_file = [](const char* text) {
    char name[] = "/tmp/pass-fd-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ::unlink(name);
    ::lseek(fd, 0, SEEK_SET);
    return std::make_shared<const base::UniqueFd>(fd);
  };
  ChildSpec spec = sh("cat <&3; cat <&4; cat <&5; test -e /proc/self/fd/6 && echo leaked; exit 0");
  // The second file's descriptor is likely 4 or below, where the first goes.
  auto a = open_file("a");
  auto b = open_file("b");
  auto c = open_file("c");
  spec.pass_fds = {c, a, b};
  auto r = testing::run([&]() -> Task<base::Result<Output>> { co_return co_await capture(spec); });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->stdout_text.bytes, "cab");
  spec.pass_fds = {std::make_shared<const base::UniqueFd>()};
  auto refused = testing::run([&]() -> Task<base::Result<Output>> { co_return co_await capture(spec); });
  EXPECT_FALSE(refused.has_value());
}

TEST(ChildProcess, GroupKillTakesTheGrandchildToo) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ChildSpec spec = sh("sleep 100 & echo $!; sleep 100");
    spec.stdout_mode = ChildSpec::Output::kPipe;
    auto child = spawn_child(ex, spec);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    const pid_t grandchild = co_await read_pid_line(child->stdout_pipe());
    EXPECT_FALSE(is_dead(grandchild));
    EXPECT_TRUE(child->kill_group(SIGKILL));
    const ExitStatus status = co_await child->wait();
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_EQ(status.to_string(), "killed by signal 9");
    EXPECT_TRUE(reaped(child->pid()));
    EXPECT_TRUE(co_await becomes_dead(grandchild)) << "the grandchild outlived the group kill";
  });
}

TEST(ChildProcess, DroppingTheChildKillsTheGroupAndLeavesNoZombie) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ChildSpec spec = sh("sleep 100 & echo $!; sleep 100");
    spec.stdout_mode = ChildSpec::Output::kPipe;
    pid_t pid = 0;
    pid_t grandchild = 0;
    {
      auto child = spawn_child(ex, spec);
      EXPECT_TRUE(child.has_value());
      if (!child) co_return;
      pid = child->pid();
      grandchild = co_await read_pid_line(child->stdout_pipe());
    }
    EXPECT_TRUE(reaped(pid)) << "a zombie was left behind";
    EXPECT_TRUE(is_dead(pid));
    EXPECT_TRUE(co_await becomes_dead(grandchild));
  });
}

// A parent-death signal fires when the thread that forked the child ends:
// a child started from a short-lived thread must not die with it.
TEST(ChildProcess, AChildOutlivesTheThreadThatStartedIt) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<base::Result<Child>> child;
    std::thread([&] { child = spawn_child(ex, sh("sleep 100")); }).join();
    EXPECT_TRUE(child && child->has_value());
    if (!child || !child->has_value()) co_return;
    co_await sleep_for(200ms);
    EXPECT_FALSE(is_dead((*child)->pid())) << "the child died with the thread that started it";
  });
}

// In a PID namespace of its own, what the child started in a session of its
// own and deaf to SIGTERM, out of reach of the group kill, ends with it.
TEST(ChildProcess, AChildInItsOwnPidNamespaceTakesItsDetachedDescendantsAlong) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The shell reads its id from /proc, ours, not from its namespace.
    ChildSpec spec =
        sh("setsid sh -c 'trap \"\" TERM; read -r pid rest < /proc/self/stat; echo $pid; exec sleep 100' & sleep 100");
    spec.stdout_mode = ChildSpec::Output::kPipe;
    spec.own_pid_namespace = true;
    pid_t detached = 0;
    {
      auto child = spawn_child(ex, spec);
      EXPECT_TRUE(child.has_value()) << child.error().to_string();
      if (!child) co_return;
      detached = co_await read_pid_line(child->stdout_pipe());
      EXPECT_FALSE(is_dead(detached));
    }
    const bool gone = co_await becomes_dead(detached);
    if (!gone) ::kill(detached, SIGKILL);
    EXPECT_TRUE(gone) << "the detached grandchild outlived the child";
  });
}

// The blocking form starts children as spawn_child does: its pipes are
// plain descriptors, its wait blocks, and dropping it ends the whole group.
TEST(ChildProcess, ABlockingChildIsWaitedForAndDroppingItEndsTheGroup) {
  ChildSpec spec = sh("echo said >&2; read line; exit 3");
  spec.stdin_mode = ChildSpec::Input::kPipe;
  spec.stderr_mode = ChildSpec::Output::kPipe;
  auto child = spawn_blocking_child(spec);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  ASSERT_EQ(::write(child->stdin_pipe().get(), "x\n", 2), 2);
  char said[16] = {};
  EXPECT_EQ(::read(child->stderr_pipe().get(), said, sizeof said), 5);
  EXPECT_STREQ(said, "said\n");
  EXPECT_EQ(child->wait().code, 3);
  EXPECT_TRUE(reaped(child->pid()));
  EXPECT_EQ(child->wait().code, 3);

  pid_t grandchild = 0;
  {
    ChildSpec sleeper = sh("sleep 100 & echo $!; sleep 100");
    sleeper.stdout_mode = ChildSpec::Output::kPipe;
    auto running = spawn_blocking_child(sleeper);
    ASSERT_TRUE(running.has_value());
    char line[32] = {};
    ASSERT_GT(::read(running->stdout_pipe().get(), line, sizeof line - 1), 0);
    grandchild = static_cast<pid_t>(std::atoi(line));
  }
  for (int i = 0; i < 400 && !is_dead(grandchild); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(is_dead(grandchild)) << "the grandchild outlived the dropped child";
  EXPECT_FALSE(spawn_blocking_child(ChildSpec{.argv = {"/nonexistent/bin/tool"}}).has_value());
}

TEST(ChildProcess, ExitedChildIsReapedAndWaitAgainGivesTheSameStatus) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn_child(ex, sh("exit 7"));
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    EXPECT_EQ((co_await child->wait()).code, 7);
    EXPECT_TRUE(reaped(child->pid())) << "exit left a zombie";
    EXPECT_EQ((co_await child->wait()).code, 7);
  });
}

TEST(ChildProcess, WaitIsCancellableAndAbortingRunCaptureKillsTheChild) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ChildSpec spec{.argv = {"sleep", "100"}};
    auto child = spawn_child(ex, spec);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    auto waited = co_await with_timeout(10ms, child->wait());
    EXPECT_FALSE(waited.has_value());

    // run_capture aborted by a timeout: its child dies with it.
    char path[] = "/tmp/rt-child-pid-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ChildSpec writes_pid = sh(std::string("echo $$ > ") + path + "; exec sleep 100");
    auto winner = co_await first_of(capture(writes_pid), pid_written(path));
    EXPECT_EQ(winner.index(), 1u);
    const pid_t pid = winner.index() == 1 ? std::get<1>(winner) : 0;
    ::unlink(path);
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      // A child whose start was still reporting back is killed and reaped as
      // soon as the report lands on the loop.
      EXPECT_TRUE(co_await testing::yield_until([&] { return reaped(pid); }));
      EXPECT_TRUE(is_dead(pid)) << "the child outlived the aborted run_capture";
    }
  });
}

}  // namespace
}  // namespace runtime
