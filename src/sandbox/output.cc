#include "sandbox/output.h"

#include <signal.h>

#include <asio/buffer.hpp>

#include <algorithm>
#include <cstring>

#include "runtime/timer.h"

namespace sandbox::output {

namespace {

// Sends SIGKILL when its frame goes: after the grace, or at once when the
// loop aborts or destroys the task first.
struct KillOnExit {
  pid_t pgid;
  ~KillOnExit() { ::kill(-pgid, SIGKILL); }
};

runtime::Task<void> kill_after_grace(pid_t pgid, std::chrono::milliseconds grace) {
  KillOnExit kill{pgid};
  co_await runtime::sleep_for(grace);
}

// Once the child has exited, what is left of its group (a job it left
// running, which may hold the pipes open) is ended: nothing of a command
// outlives it (its handle's drop would end the group anyway), and a leftover
// must not keep the wait open until the caller's timeout.
runtime::Task<base::Result<runtime::ExitStatus>> wait_then_end_group(runtime::Child& child) {
  const runtime::ExitStatus status = co_await child.wait();
  ::kill(-child.pid(), SIGKILL);
  co_return status;
}

}  // namespace

std::string dropped_marker(std::uint64_t n) {
  return "\n\u2026[" + std::to_string(n) + " bytes of output dropped]\u2026\n";
}

HeadTail::HeadTail(std::size_t cap) : cap_(cap) {}

void HeadTail::append(std::string_view bytes) {
  const std::size_t to_head = std::min(bytes.size(), cap_ - head_.size());
  head_.append(bytes.data(), to_head);
  bytes.remove_prefix(to_head);
  if (bytes.empty() || cap_ == 0) {
    dropped_ += bytes.size();
    return;
  }
  if (ring_.empty()) {
    // The head becomes the result: room for the marker and the tail now,
    // before the tail's ring exists, keeps the peak at about three caps.
    head_.reserve(2 * cap_ + dropped_marker(UINT64_MAX).size());
    ring_.resize(cap_);
  }
  if (bytes.size() >= cap_) {
    dropped_ += ring_filled_ + (bytes.size() - cap_);
    std::memcpy(ring_.data(), bytes.data() + (bytes.size() - cap_), cap_);
    ring_end_ = 0;
    ring_filled_ = cap_;
    return;
  }
  const std::size_t first = std::min(bytes.size(), cap_ - ring_end_);
  std::memcpy(ring_.data() + ring_end_, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  ring_end_ = (ring_end_ + bytes.size()) % cap_;
  const std::size_t filled = ring_filled_ + bytes.size();
  if (filled > cap_) dropped_ += filled - cap_;
  ring_filled_ = std::min(filled, cap_);
}

std::string HeadTail::finish() && {
  std::string out = std::move(head_);
  if (dropped_ > 0) out += dropped_marker(dropped_);
  if (ring_filled_ > 0) {
    const std::size_t start = (ring_end_ + cap_ - ring_filled_) % cap_;
    const std::size_t first = std::min(ring_filled_, cap_ - start);
    out.append(ring_.data() + start, first);
    out.append(ring_.data(), ring_filled_ - first);
  }
  return out;
}

runtime::Task<base::Result<std::string>> read_bounded(asio::posix::stream_descriptor* stream, std::size_t cap) {
  if (stream == nullptr) co_return std::string();
  HeadTail kept(cap);
  std::string chunk(kReadSize, '\0');
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await stream->async_read_some(asio::buffer(chunk), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::eof) break;
      if (e.code() == asio::error::operation_aborted) throw;
      co_return base::fail("reading command output: " + e.code().message());
    }
    kept.append(std::string_view(chunk.data(), n));
  }
  co_return std::move(kept).finish();
}

runtime::Task<base::Result<BoundedOutput>> wait_with_bounded_output(runtime::Child child) {
  const auto ex = co_await asio::this_coro::executor;
  KillGuard guard(child.pid(), ex);
  // A read error ends the other branches at once; the guard then ends the group.
  CO_TRY_ASSIGN(auto all,
                co_await runtime::all_ok(wait_then_end_group(child), read_bounded(child.stdout_pipe(), kStreamCap),
                                         read_bounded(child.stderr_pipe(), kStreamCap)));
  guard.disarm();
  auto& [status, out, err] = all;
  co_return BoundedOutput{status, std::move(out), std::move(err)};
}

void kill_process_group(pid_t pgid, const runtime::Executor& ex, std::chrono::milliseconds grace) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGTERM);
  runtime::spawn(ex, kill_after_grace(pgid, grace));
}

void kill_process_group(pid_t pgid) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGTERM);
  ::kill(-pgid, SIGKILL);
}

}  // namespace sandbox::output
