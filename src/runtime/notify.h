// Notify: a wake-up signal with room for one stored permit, for "something
// changed, look again" between tasks (a ping for a warm session, a new token).
//
// Lives on the loop: every method is called from the loop thread.
// notify_one() with nobody waiting stores the permit (several store still one);
// the next wait() takes it at once. notify_waiters() wakes everybody waiting
// now and stores nothing. An aborted wait() leaves no trace: it takes no
// permit and is no longer counted among the waiters.
#pragma once

#include "runtime/task.h"
#include "runtime/wait_list.h"

namespace runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter, or stores the permit when nobody waits.
  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_waiters();
  // Returns when a permit is taken or a notification arrives. Cancellable.
  Task<void> wait();

  bool has_permit() const { return permit_; }
  std::size_t waiters() const { return waiters_.size(); }

 private:
  bool permit_ = false;
  detail::WaitList waiters_;
};

}  // namespace runtime
