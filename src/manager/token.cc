#include "manager/token.h"

#include <cstdio>
#include <utility>

#include "base/secrets.h"
#include "base/utf8.h"
#include "runtime/timer.h"

namespace manager::token {

base::Result<std::string> check_token_text(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const auto byte = static_cast<unsigned char>(trimmed[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      // The cause names the offending byte and where it sits, never the token.
      char cause[80];
      std::snprintf(cause, sizeof cause, "failed to parse metadata value: byte 0x%02X at offset %zu", byte, i);
      return base::fail(base::Error(cause).context(std::string(kInvalidTokenText)));
    }
  }
  return std::string(trimmed);
}

base::Result<std::shared_ptr<WorkspaceToken>> WorkspaceToken::shared(std::string_view text, const base::Clock& clock) {
  TRY_ASSIGN(auto value, check_token_text(text));
  base::register_secret(value);
  return std::make_shared<WorkspaceToken>(Passkey{}, std::move(value), clock);
}

WorkspaceToken::WorkspaceToken(Passkey, std::string value, const base::Clock& clock)
    : clock_(clock), created_(clock.now()), value_(std::move(value)) {}

base::Result<void> WorkspaceToken::set(std::string_view text) {
  TRY_ASSIGN(auto value, check_token_text(text));
  // The old value stays listed: an answer to a call made with it may come later.
  base::register_secret(value);
  {
    std::unique_lock lock(value_mu_);
    value_ = std::move(value);
  }
  // After the value and before the wake-up: whoever sees the new generation
  // reads the new value.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  waiters_.notify_waiters();
  return {};
}

std::string WorkspaceToken::header() const {
  std::shared_lock lock(value_mu_);
  return value_;
}

void WorkspaceToken::set_on_rejected(OnRejected callback) {
  std::lock_guard lock(callback_mu_);
  if (!on_rejected_) on_rejected_ = std::move(callback);
}

WorkspaceToken::OnRejected WorkspaceToken::rejection_callback() const {
  std::lock_guard lock(callback_mu_);
  return on_rejected_;
}

uint64_t WorkspaceToken::now_ms_plus_one() const {
  const auto elapsed = clock_.now() - created_;
  if (elapsed < base::SteadyTime::duration::zero()) return 1;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + 1;
}

bool WorkspaceToken::claim_rejection_request() {
  const uint64_t now = now_ms_plus_one();
  uint64_t last = last_request_ms_.load(std::memory_order_acquire);
  const uint64_t since = now > last ? now - last : 0;
  const bool due = last == 0 || since >= static_cast<uint64_t>(kRejectionThrottle.count());
  if (!due) return false;
  // Of several waiters rejected at once, only the one whose swap lands asks.
  return last_request_ms_.compare_exchange_strong(last, now, std::memory_order_acq_rel);
}

runtime::Task<void> WorkspaceToken::wait_for_change(uint64_t seen_generation) {
  // The check and the park happen in one turn of the loop, so a set() cannot
  // slip in between them unseen.
  if (generation() != seen_generation) co_return;
  co_await waiters_.wait();
}

runtime::Task<bool> WorkspaceToken::wait_for_refresh(uint64_t seen_generation, base::Nanos timeout) {
  if (generation() != seen_generation) co_return true;
  const OnRejected callback = rejection_callback();
  if (!callback) co_return false;
  if (claim_rejection_request()) callback();

  const base::SteadyTime deadline = base::saturating_deadline(clock_.now(), timeout);
  while (true) {
    if (generation() != seen_generation) co_return true;
    const base::Nanos left = std::chrono::duration_cast<base::Nanos>(deadline - clock_.now());
    if (left <= base::Nanos::zero()) co_return false;
    auto wait = wait_for_change(seen_generation);
    const bool woken = co_await runtime::with_timeout(left, std::move(wait));
    if (!woken) co_return generation() != seen_generation;
  }
}

}  // namespace manager::token
