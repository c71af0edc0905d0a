/*
 * Decides whether a retry may be sent, by status and by a budget counted in one-second buckets.
 * deposit() and withdraw() lock mu_ before they call current(), which does not lock.
 */
#include "http/retry_policy.h"

#include <algorithm>
#include <cmath>

namespace http {

bool RetryPolicy::retries_status(int status) const {
  return std::find(retry_statuses.begin(), retry_statuses.end(), status) != retry_statuses.end();
}

RetryBudget::Bucket& RetryBudget::current() {
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  Bucket& b = buckets_[static_cast<size_t>(second % static_cast<int64_t>(buckets_.size()))];
  // Seconds 15 and 25 share slot 5 of ten, so the older counts are wiped before reuse.
  if (b.second != second) b = Bucket{second, 0, 0};
  return b;
}

void RetryBudget::deposit() {
  std::lock_guard lock(mu_);
  ++current().deposits;
}

bool RetryBudget::withdraw() {
  std::lock_guard lock(mu_);
  Bucket& now = current();
  uint64_t deposits = 0;
  uint64_t withdrawals = 0;
  for (const Bucket& b : buckets_) {
    // Slots left untouched still hold older seconds.
    if (b.second > now.second - static_cast<int64_t>(buckets_.size())) {
      deposits += b.deposits;
      withdrawals += b.withdrawals;
    }
  }
  // Ratio 0.1 with 25 deposits allows 10 + 2 = 12 withdrawals; the 13th is refused.
  const double allowed = kReserve + std::floor(ratio_ * static_cast<double>(deposits));
  if (static_cast<double>(withdrawals) + 1.0 > allowed) return false;
  ++now.withdrawals;
  return true;
}

}  // namespace http
