// The parking lot under every runtime primitive: a FIFO of suspended
// operations, each completed exactly once, either by a wake (success) or by
// cancellation through its handler's slot (operation_aborted).
//
// Lives on the loop: a WaitList and the slots of its waiters are touched from
// the loop thread only. Waiters resume through the loop's one bridge
// (bridge.h): always posted, never inline, so waking a waiter never re-enters
// the caller.
#pragma once

#include <functional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/bridge.h"

namespace runtime::detail {

class WaitList;

class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Free for the owner of the list, e.g. reader or writer in a rwlock.
  int tag = 0;

 protected:
  Waiter() = default;
  virtual ~Waiter() = default;

 private:
  friend class WaitList;
  friend struct CancelWaiter;

  // Posts the handler with `ec` and deletes this. `in_slot_handler` is true
  // when called from the cancellation slot's own handler, which must not be
  // cleared while it runs.
  virtual void finish(std::error_code ec, bool in_slot_handler) = 0;

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaitList* list_ = nullptr;
};

class WaitList {
 public:
  WaitList() = default;
  // `on_cancel` runs after a cancelled waiter has left the list, so the owner
  // can admit the waiters that queued behind it.
  explicit WaitList(std::function<void()> on_cancel) : on_cancel_(std::move(on_cancel)) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still parked see operation_aborted.
  ~WaitList() { abort_all(); }

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  // Tag of the oldest waiter; the list must not be empty.
  int front_tag() const { return head_->tag; }

  // Completes the oldest waiter with success; false when nobody waits.
  bool wake_one() {
    Waiter* w = head_;
    if (w == nullptr) return false;
    unlink(w);
    w->finish({}, false);
    return true;
  }

  void wake_all() {
    while (wake_one()) {
    }
  }

  void abort_all() {
    while (Waiter* w = head_) {
      unlink(w);
      w->finish(asio::error::operation_aborted, false);
    }
  }

  void push_back(Waiter* w) {
    w->list_ = this;
    w->prev_ = tail_;
    w->next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = w;
    } else {
      head_ = w;
    }
    tail_ = w;
    ++size_;
  }

  void cancelled(Waiter* w) {
    unlink(w);
    w->finish(asio::error::operation_aborted, true);
    if (on_cancel_) on_cancel_();
  }

 private:
  void unlink(Waiter* w) {
    if (w->prev_ != nullptr) {
      w->prev_->next_ = w->next_;
    } else {
      head_ = w->next_;
    }
    if (w->next_ != nullptr) {
      w->next_->prev_ = w->prev_;
    } else {
      tail_ = w->prev_;
    }
    w->prev_ = w->next_ = nullptr;
    w->list_ = nullptr;
    --size_;
  }

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
  std::function<void()> on_cancel_;
};

// Installed in the waiter's cancellation slot. It forgets the waiter after the
// first signal because the slot keeps it until the coroutine resumes.
struct CancelWaiter {
  Waiter* waiter;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none || waiter == nullptr) return;
    Waiter* w = std::exchange(waiter, nullptr);
    w->list_->cancelled(w);
  }
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler&& handler) : resumer_(std::move(handler)) {}

 private:
  void finish(std::error_code ec, bool in_slot_handler) override {
    Resumer<> resumer = std::move(resumer_);
    delete this;
    resumer.resume(in_slot_handler, ec);
  }

  Resumer<> resumer_;
};

// Parks the caller on `list` until woken (success) or cancelled
// (operation_aborted); with use_awaitable a cancel throws out of co_await.
template <class Token>
auto async_park(WaitList& list, int tag, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, WaitList* wl, int t) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto* w = new HandlerWaiter<H>(std::move(handler));
        w->tag = t;
        wl->push_back(w);
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{w});
      },
      token, &list, tag);
}

}  // namespace runtime::detail
