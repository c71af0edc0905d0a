/*
 * Checks bounded output capture and process group killing, first on strings in memory and then on
 * real shells. HeadTail is compared with a naive cut of the same text; the other tests start sh
 * children with both outputs piped and drive them on a test loop. Signal results come from the
 * child's exit status, but a grandchild cannot be waited for from here, so its end is observed by
 * polling /proc. Several scripts ignore SIGTERM so that only SIGKILL can end them.
 */
#include "sandbox/output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/testing.h"
#include "runtime/timer.h"

namespace sandbox::output {
namespace {
using namespace std::chrono_literals;

// What a head-and-tail keeper must give for the whole text, computed plainly.
std::string oracle(const std::string& all, std::size_t cap) {
  // With cap 5, a text of 10 bytes comes back whole, while 11 bytes give the first 5, a marker for
  // 1 and the last 5. With cap 0, any non-empty text becomes the marker alone.
  if (all.size() <= 2 * cap) return all;
  return all.substr(0, cap) + dropped_marker(all.size() - 2 * cap) + all.substr(all.size() - cap);
}

TEST(HeadTail, MatchesThePlainCutForAnyChunking) {
  // The fixed seed repeats the same texts and chunk sizes on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  for (std::size_t cap : {0u, 1u, 5u, 64u}) {
    for (std::size_t total : {0u, 1u, 5u, 10u, 11u, 63u, 128u, 129u, 1000u}) {
      std::string all;
      for (std::size_t i = 0; i < total; ++i) all += static_cast<char>('a' + rng() % 26);
      HeadTail kept(cap);
      std::size_t at = 0;
      while (at < all.size()) {
        // Lengths run from 1 to 2 * cap + 3, so 1 to 13 for cap 5. That covers pieces that wrap
        // around the ring and pieces that replace it whole, and the 3 keeps the modulus above zero
        // when cap is 0.
        const std::size_t n = std::min<std::size_t>(1 + rng() % (2 * cap + 3), all.size() - at);
        kept.append(std::string_view(all).substr(at, n));
        at += n;
      }
      // Read before finish, which consumes the object.
      EXPECT_EQ(kept.dropped(), all.size() > 2 * cap ? all.size() - 2 * cap : 0u);
      EXPECT_EQ(std::move(kept).finish(), oracle(all, cap)) << "cap " << cap << " total " << total;
    }
  }
}

TEST(DroppedMarker, Text) { EXPECT_EQ(dropped_marker(1), "\n\xE2\x80\xA6[1 bytes of output dropped]\xE2\x80\xA6\n"); }

// Throws when the spawn fails, so callers can use the child without checking a result.
runtime::Child spawn_sh(const runtime::Executor& ex, const std::string& script) {
  runtime::ChildSpec spec;
  spec.argv = {"sh", "-c", script};
  spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
  spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
  auto child = runtime::spawn_child(ex, spec);
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

// Turns a failed wait into an exception, so a test sees either complete output or a failure.
BoundedOutput wait_sh(const std::string& script) {
  return runtime::testing::run([&]() -> runtime::Task<BoundedOutput> {
    auto ex = co_await asio::this_coro::executor;
    auto got = co_await wait_with_bounded_output(spawn_sh(ex, script));
    if (!got) throw std::runtime_error(got.error().to_string());
    co_return std::move(*got);
  });
}

TEST(WaitWithBoundedOutput, StreamsAreBoundedEachOnItsOwn) {
  struct Case {
    const char* script;
    std::size_t out_size;
    std::size_t err_size;
    bool out_marker;
    bool err_marker;
  };
  const std::size_t two_caps = 2 * kStreamCap;
  const std::size_t marker = dropped_marker(1).size();
  // 2097152 bytes are exactly two caps, so nothing is dropped; one byte more brings in the marker.
  // In the last row 902848 bytes are dropped, and the marker is measured for that number because
  // its length grows with the digits.
  const Case cases[] = {
      {"head -c 2097152 /dev/zero", two_caps, 0, false, false},
      {"head -c 2097153 /dev/zero", two_caps + marker, 0, true, false},
      {"head -c 100 /dev/zero; head -c 3000000 /dev/zero >&2", 100,
       two_caps + dropped_marker(3000000 - two_caps).size(), false, true},
  };
  for (const auto& c : cases) {
    const BoundedOutput got = wait_sh(c.script);
    EXPECT_TRUE(got.status.success()) << c.script;
    EXPECT_EQ(got.stdout_bytes.size(), c.out_size) << c.script;
    EXPECT_EQ(got.stderr_bytes.size(), c.err_size) << c.script;
    EXPECT_EQ(got.stdout_bytes.find("bytes of output dropped") != std::string::npos, c.out_marker) << c.script;
    EXPECT_EQ(got.stderr_bytes.find("bytes of output dropped") != std::string::npos, c.err_marker) << c.script;
  }
  const BoundedOutput one = wait_sh("head -c 2097153 /dev/zero");
  // The marker must begin right after the head, at offset kStreamCap.
  EXPECT_EQ(one.stdout_bytes.substr(kStreamCap, marker), dropped_marker(1));
}

TEST(WaitWithBoundedOutput, KeepsTheHeadAndTheTailInOrder) {
  // The x run alone exceeds two caps, so the middle is cut while both echoed ends must survive in
  // their places.
  const BoundedOutput got = wait_sh("echo first; head -c 3000000 /dev/zero | tr '\\0' x; echo; echo last");
  EXPECT_TRUE(got.stdout_bytes.starts_with("first\nxxx"));
  EXPECT_TRUE(got.stdout_bytes.ends_with("xxx\nlast\n"));
}

TEST(WaitWithBoundedOutput, WaitsForAChildThatClosedItsOutputEarly) {
  // The exec closes the shell's stdout and stderr, so both pipes end while it still sleeps. Code 3
  // can be reported only if the wait also lasts until the exit.
  const BoundedOutput got = wait_sh("echo early; exec >&- 2>&-; sleep 0.2; exit 3");
  EXPECT_EQ(got.stdout_bytes, "early\n");
  EXPECT_EQ(got.status.code, 3);
}

bool process_gone(pid_t pid) {
  // Gone or a zombie waiting for its new parent to collect it. Read with
  // plain calls: a stream throws when the process vanishes mid-read.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A process that vanishes between open and read gives an error or no data, which also counts as
  // gone.
  if (n <= 0) return true;
  const std::string line(buf, static_cast<std::size_t>(n));
  // The command name stands in parentheses and may itself contain one, so the last is taken. In
  // "12 (sh) Z 1" the state letter is two places after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Checks before looking at the clock, so even a bound of zero gets one look.
bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WaitWithBoundedOutput, ADroppedWaitKillsTheWholeGroup) {
  // The grandchild ignores SIGTERM and holds the pipes open.
  const std::filesystem::path pid_file =
      std::filesystem::temp_directory_path() / ("grandchild-" + std::to_string(::getpid()));
  const bool timed_out = runtime::testing::run([&]() -> runtime::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    // The outer shell records the grandchild's pid through $!, then ignores SIGTERM too and waits,
    // so neither shell ends by itself before the timeout.
    auto child = spawn_sh(ex, "sh -c 'trap \"\" TERM; while :; do sleep 1; done' & echo $! > " + pid_file.string() +
                                  "; trap '' TERM; wait");
    // The timeout drops the wait, whose guard sends SIGTERM and leaves SIGKILL to a detached task.
    // That task fires after the grace or when the loop shuts down, so the 5 seconds allowed below
    // cover both.
    auto got = co_await runtime::with_timeout(300ms, wait_with_bounded_output(std::move(child)));
    co_return !got.has_value();
  });
  EXPECT_TRUE(timed_out);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  std::filesystem::remove(pid_file);
  // If the pid was never written, the extraction leaves 0; stop here instead of polling for a
  // process that was never recorded.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 5s)) << "grandchild " << grandchild << " survived";
}

TEST(KillProcessGroup, TermThenKillAfterTheGrace) {
  struct Case {
    const char* script;
    int want_signal;
  };
  // The first shell ignores SIGTERM and must last until the SIGKILL; the second must die of the
  // SIGTERM, before the grace is over.
  const Case cases[] = {
      {"trap '' TERM; while :; do sleep 0.05; done", SIGKILL},
      {"while :; do sleep 0.05; done", SIGTERM},
  };
  for (const auto& c : cases) {
    const int sig = runtime::testing::run([&]() -> runtime::Task<int> {
      auto ex = co_await asio::this_coro::executor;
      auto child = spawn_sh(ex, c.script);
      co_await runtime::sleep_for(50ms);  // let the shell install its trap
      kill_process_group(child.pid(), ex, 200ms);
      const runtime::ExitStatus st = co_await child.wait();
      co_return st.signal;
    });
    EXPECT_EQ(sig, c.want_signal) << c.script;
  }
}

TEST(KillProcessGroup, WithoutTheRuntimeKillsAtOnceAndIgnoresBadIds) {
  // Without the early return, negating these ids would signal the test's own process group for 0
  // and process 5 for -5.
  kill_process_group(0);
  kill_process_group(-5);
  const int sig = runtime::testing::run([&]() -> runtime::Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn_sh(ex, "trap '' TERM; while :; do sleep 0.05; done");
    co_await runtime::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    kill_process_group(child.pid());
    const runtime::ExitStatus st = co_await child.wait();
    // -1 is no signal number, so a kill that took over a second fails the comparison below.
    if (std::chrono::steady_clock::now() - start > 1s) co_return -1;
    co_return st.signal;
  });
  EXPECT_EQ(sig, SIGKILL);
}

}  // namespace
}  // namespace sandbox::output
