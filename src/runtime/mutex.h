// Fair asynchronous locks that order work across suspension points on the
// loop: AsyncMutex (exclusive) and AsyncRwLock (shared readers, one writer).
//
// Lives on the loop: lock, unlock and guard destruction happen on the loop
// thread. Both are FIFO: the lock passes straight to the oldest waiter, and
// once a writer waits, new readers queue behind it, so no writer starves.
// Waits are cancellable; an aborted waiter leaves the queue and never holds
// the lock. Guards are move-only and release on destruction, which is also
// what happens when an abort unwinds the holder.
#pragma once

#include <optional>
#include <utility>

#include "runtime/task.h"
#include "runtime/wait_list.h"

namespace runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    // Unlocks early.
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // `auto guard = co_await mutex.lock();` Cancellable.
  Task<Guard> lock();
  // The lock at once, or nothing when it is held or others wait for it.
  std::optional<Guard> try_lock();
  bool is_locked() const { return locked_; }

 private:
  void unlock();

  bool locked_ = false;
  detail::WaitList waiters_;
};

class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access. Cancellable.
  Task<ReadGuard> read();
  // Exclusive access. Cancellable.
  Task<WriteGuard> write();

  std::size_t readers() const { return readers_; }
  bool writer_holds() const { return writer_; }

 private:
  enum Kind { kRead = 0, kWrite = 1 };
  void release_read();
  void release_write();
  // Hands the lock to the waiters at the front that can now have it.
  void admit();

  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList queue_;

 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_read();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_write();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };
};

}  // namespace runtime
