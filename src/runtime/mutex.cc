#include "runtime/mutex.h"

namespace runtime {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  // unlock() hands the lock over without clearing locked_.
  co_await detail::async_park(waiters_, 0, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  if (!waiters_.wake_one()) locked_ = false;
}

AsyncRwLock::AsyncRwLock() : queue_([this] { admit(); }) {}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (!writer_ && queue_.empty()) {
    ++readers_;
    co_return ReadGuard(this);
  }
  // admit() counts us in before waking us.
  co_await detail::async_park(queue_, kRead, asio::use_awaitable);
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (!writer_ && readers_ == 0 && queue_.empty()) {
    writer_ = true;
    co_return WriteGuard(this);
  }
  co_await detail::async_park(queue_, kWrite, asio::use_awaitable);
  co_return WriteGuard(this);
}

void AsyncRwLock::release_read() {
  --readers_;
  admit();
}

void AsyncRwLock::release_write() {
  writer_ = false;
  admit();
}

void AsyncRwLock::admit() {
  while (!queue_.empty() && !writer_) {
    if (queue_.front_tag() == kRead) {
      ++readers_;
      queue_.wake_one();
    } else {
      if (readers_ != 0) return;
      writer_ = true;
      queue_.wake_one();
      return;
    }
  }
}

}  // namespace runtime
