// Waiting for a command started for the model: both pipes read to their end
// with a fixed memory bound per stream (the first and the last `cap` bytes
// kept, the middle counted and replaced by a marker), and the command's whole
// process group killed when the wait fails or is abandoned (SIGTERM at once,
// SIGKILL after a grace of 2 seconds).
//
// The readers and the wait run on the loop, in the caller's task.
// kill_process_group is safe from any thread and never blocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/child_process.h"
#include "runtime/task.h"

namespace sandbox::output {

inline constexpr std::size_t kStreamCap = 1 << 20;
inline constexpr std::size_t kReadSize = 8192;
inline constexpr std::chrono::seconds kKillGrace{2};

// "\n…[{n} bytes of output dropped]…\n"
std::string dropped_marker(std::uint64_t n);

// Keeps the first and the last `cap` bytes of what it is given, in at most
// 2 x cap bytes of memory, counting what falls between.
class HeadTail {
 public:
  explicit HeadTail(std::size_t cap);
  void append(std::string_view bytes);
  std::uint64_t dropped() const { return dropped_; }
  // The head, the dropped-bytes marker when something was dropped, the tail;
  // built in the head's own buffer, so the result costs no second copy.
  std::string finish() &&;

 private:
  std::size_t cap_;
  std::string head_;
  std::vector<char> ring_;  // the tail, a ring of cap_ bytes once used
  std::size_t ring_end_ = 0;
  std::size_t ring_filled_ = 0;
  std::uint64_t dropped_ = 0;
};

struct BoundedOutput {
  runtime::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Reads `stream` (null: no stream, empty result) to its end in chunks of
// kReadSize. Cancellable.
runtime::Task<base::Result<std::string>> read_bounded(asio::posix::stream_descriptor* stream, std::size_t cap);

// Waits for the child's exit and both pipes' ends together, each stream
// bounded by kStreamCap. Once the child has exited, the rest of its process
// group is killed, so a job it left running cannot hold the pipes open. A
// read error, or the wait being dropped (the caller's timeout, an abort),
// kills the child's process group.
runtime::Task<base::Result<BoundedOutput>> wait_with_bounded_output(runtime::Child child);

// SIGTERM to the group now and SIGKILL after kKillGrace, by a detached task
// on `ex` (which still sends SIGKILL, early, if the loop shuts down first).
// A pgid of 0 or below does nothing; errors (a gone group) are ignored.
void kill_process_group(pid_t pgid, const runtime::Executor& ex, std::chrono::milliseconds grace = kKillGrace);
// Outside the runtime: SIGTERM and SIGKILL back to back.
void kill_process_group(pid_t pgid);

// Kills a process group when dropped while armed.
class KillGuard {
 public:
  KillGuard(pid_t pgid, runtime::Executor ex) : pgid_(pgid), ex_(std::move(ex)) {}
  KillGuard(const KillGuard&) = delete;
  KillGuard& operator=(const KillGuard&) = delete;
  ~KillGuard() {
    if (pgid_ > 0) kill_process_group(pgid_, ex_);
  }
  void disarm() { pgid_ = 0; }

 private:
  pid_t pgid_;
  runtime::Executor ex_;
};

}  // namespace sandbox::output
