// WorkspaceToken: the process-wide workspace token that every request to the
// workspace manager carries, a generation counter that grows with each new
// token, and the refresh handshake with the host: a rejected call runs the
// rejection callback (at most once per 5 s) and waits for the next set().
//
// Threading: header(), generation() and set_on_rejected() are safe from any
// thread. set() and wait_for_refresh() run on the loop, where the waiters'
// notification lives. Shared by reference counting (shared()).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "runtime/notify.h"
#include "runtime/task.h"

namespace manager::token {

// The error of a token text that breaks the text rule.
inline constexpr std::string_view kInvalidTokenText = "WORKSPACE_TOKEN contains invalid gRPC metadata characters";

// The token text as it is stored: trimmed of Unicode white space; refused
// when a byte below 0x20 other than TAB, or 0x7F, remains.
base::Result<std::string> check_token_text(std::string_view text);

class WorkspaceToken {
  struct Passkey {};

 public:
  using OnRejected = std::function<void()>;

  // The host is asked for a new token at most this often.
  static constexpr std::chrono::milliseconds kRejectionThrottle{5000};

  static base::Result<std::shared_ptr<WorkspaceToken>> shared(std::string_view text,
                                                              const base::Clock& clock = base::SystemClock::get());

  WorkspaceToken(Passkey, std::string value, const base::Clock& clock);
  WorkspaceToken(const WorkspaceToken&) = delete;
  WorkspaceToken& operator=(const WorkspaceToken&) = delete;

  // Replaces the token (even by an equal one), bumps the generation and wakes
  // every waiter. A refused text changes nothing.
  base::Result<void> set(std::string_view text);

  // A copy of the current token, byte for byte what is sent.
  std::string header() const;

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Only the first registration counts; later ones are dropped silently.
  void set_on_rejected(OnRejected callback);

  // True once a token newer than `seen_generation` is in place, false when
  // none arrives within `timeout` or no callback is registered. Asks the host
  // through the callback first, unless it was asked less than 5 s ago.
  // Cancellable.
  runtime::Task<bool> wait_for_refresh(uint64_t seen_generation, base::Nanos timeout);

 private:
  runtime::Task<void> wait_for_change(uint64_t seen_generation);
  OnRejected rejection_callback() const;
  // Whether this caller won the right to run the callback now.
  bool claim_rejection_request();
  uint64_t now_ms_plus_one() const;

  const base::Clock& clock_;
  const base::SteadyTime created_;

  mutable std::shared_mutex value_mu_;
  std::string value_;

  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> last_request_ms_{0};  // 0: never asked; else ms since created_ + 1

  mutable std::mutex callback_mu_;
  OnRejected on_rejected_;

  runtime::Notify waiters_;
};

}  // namespace manager::token

namespace manager {
using token::WorkspaceToken;
}  // namespace manager
