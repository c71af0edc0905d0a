#include "runtime/notify.h"

namespace runtime {

void Notify::notify_one() {
  // The woken waiter owns this notification from now on, even if it is
  // aborted before it resumes.
  if (!waiters_.wake_one()) permit_ = true;
}

void Notify::notify_waiters() { waiters_.wake_all(); }

Task<void> Notify::wait() {
  if (permit_) {
    permit_ = false;
    co_return;
  }
  co_await detail::async_park(waiters_, 0, asio::use_awaitable);
}

}  // namespace runtime
