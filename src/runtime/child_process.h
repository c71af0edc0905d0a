// Child processes on the loop: spawned into a new process group with stdin
// from /dev/null unless piped, every other descriptor closed, pipes as asio
// stream descriptors, the exit seen through a pidfd (no SIGCHLD handling, no
// global reaping), and the whole group killed on request or on destruction.
// Every child is started from one thread that lasts as long as the process
// and, unless it ends with us by itself, gets SIGKILL when this process dies.
//
// Threads: spawn_child blocks until the child has exec'd (or failed to),
// which it reports as an error value, never as a child exiting 127, so it is
// called off the loop: from a blocking-pool job (start_child makes one; the
// shell and the merge lanes call it inside their own). The Child it returns
// and its pipes belong to the loop given as `ex` and are used only there.
// spawn_blocking_child is the same start for code that stays off the loop.
// The process must ignore SIGPIPE (main does) so that a child closing its
// stdin early is an EPIPE, not our death; children get default signals.
// This process's stdout carries the protocol: `kInherit` on a child's stdout
// lets the child write into it.
#pragma once

#include <sys/types.h>

#include <asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/error.h"
#include "runtime/task.h"

namespace runtime {

struct ChildSpec {
  enum class Env {
    kInherit,  // this process's environment with `env` applied over it
    kReplace,  // exactly `env`
  };
  enum class Input { kNull, kPipe };
  enum class Output { kNull, kPipe, kInherit };

  // argv[0] without a slash is looked up in the child's PATH. A child
  // started through the parent-death shim sees the path found as argv[0].
  std::vector<std::string> argv;
  Env env_mode = Env::kInherit;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  Input stdin_mode = Input::kNull;
  Output stdout_mode = Output::kNull;
  Output stderr_mode = Output::kNull;
  // Descriptors the child gets open at 3, 4, ... in this order (every other
  // one is closed); shared because a spec is copied on its way to the spawn.
  std::vector<std::shared_ptr<const base::UniqueFd>> pass_fds;
  // Set when the program ends by itself when this process does (bwrap with
  // --die-with-parent); every other child is given a parent-death signal:
  // SIGKILL, or SIGTERM for a program that cleans up on it before it ends
  // (git removes its lock files, which a killed git would leave held).
  bool ends_with_parent = false;
  bool terminated_on_parent_death = false;
  // Set to start the child in a PID namespace of its own (with a user
  // namespace mapping our ids where we are not root) whose first process only
  // waits until the group is killed: every process the child starts, in a
  // session of its own or deaf to SIGTERM, ends then or when this process
  // dies, and gets the group's grace even when the child exits first. The
  // Child then stands for that first process: its wait ends only once the
  // group has been killed. Where such namespaces cannot be had the child
  // starts as usual.
  bool own_pid_namespace = false;
  // Held by the Child until it is dropped: what must live as long as the
  // child does (the PID namespace a jailed child joined).
  std::shared_ptr<const void> keep_alive;
};

struct ExitStatus {
  // The exit code when the child exited, else -1.
  int code = -1;
  // The signal that ended it, else 0.
  int signal = 0;

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // "exit code 3" or "killed by signal 9".
  std::string to_string() const;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the whole group (SIGKILL) and reaps the child, so neither it nor
  // its group members outlive the handle and no zombie is left. This blocks
  // until the killed child is gone.
  ~Child();

  pid_t pid() const;
  // nullptr when that stream is not a pipe. Close stdin to send EOF.
  asio::posix::stream_descriptor* stdin_pipe();
  asio::posix::stream_descriptor* stdout_pipe();
  asio::posix::stream_descriptor* stderr_pipe();

  // Waits for the child to exit and reaps it; afterwards returns the same
  // status at once. Cancellable.
  Task<ExitStatus> wait();
  // Signals every process still in the child's group, grandchildren too.
  // False when nobody was left to signal.
  bool kill_group(int signal);

  struct State;

 private:
  friend base::Result<Child> spawn_child(const Executor& ex, const ChildSpec& spec);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

base::Result<Child> spawn_child(const Executor& ex, const ChildSpec& spec);

// A child for code that is neither on the loop nor a coroutine (the jail's
// probes and the holder of a run's PID namespace): started as spawn_child
// starts one, its pipes plain descriptors (invalid where not a pipe), its
// exit waited for by blocking. Dropping it kills the whole group and reaps
// the child. Usable from any thread, by one user at a time.
class BlockingChild {
 public:
  BlockingChild(BlockingChild&&) noexcept;
  BlockingChild& operator=(BlockingChild&&) noexcept;
  ~BlockingChild();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended.
  const base::UniqueFd& pidfd() const { return pidfd_; }
  base::UniqueFd& stdin_pipe() { return stdin_pipe_; }
  base::UniqueFd& stdout_pipe() { return stdout_pipe_; }
  base::UniqueFd& stderr_pipe() { return stderr_pipe_; }
  // Blocks until the child has exited and reaps it; afterwards returns the
  // same status at once.
  ExitStatus wait();

 private:
  friend base::Result<BlockingChild> spawn_blocking_child(const ChildSpec& spec);
  BlockingChild() = default;
  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  base::UniqueFd stdin_pipe_;
  base::UniqueFd stdout_pipe_;
  base::UniqueFd stderr_pipe_;
  std::optional<ExitStatus> status_;
  std::shared_ptr<const void> keep_alive_;
};

base::Result<BlockingChild> spawn_blocking_child(const ChildSpec& spec);

// spawn_child on the blocking pool, so that the loop is not held while the
// child execs (a burst of starts would delay every other line on the loop).
// The child's pipes belong to `ex`. Resumes on the caller's executor. When
// the caller is aborted first, the child is killed and reaped as soon as its
// start reports back to the loop.
Task<base::Result<Child>> start_child(Executor ex, ChildSpec spec);

struct PipeText {
  std::string bytes;
  bool truncated = false;  // more arrived than was kept
};

// Reads until EOF, keeping the first `max_bytes` and draining the rest so the
// writer never blocks on a full pipe. Cancellable.
Task<base::Result<PipeText>> read_all(asio::posix::stream_descriptor& pipe, std::size_t max_bytes);

struct Output {
  ExitStatus status;
  PipeText stdout_text;
  PipeText stderr_text;
};

// Runs `spec` to its end with stdout and stderr piped and read at the same
// time (no deadlock on big output), `stdin_bytes` fed to stdin and then EOF
// (an empty string means stdin from /dev/null). Aborting it kills the group.
Task<base::Result<Output>> run_capture(Executor ex, ChildSpec spec, std::string stdin_bytes, std::size_t max_output);

}  // namespace runtime
