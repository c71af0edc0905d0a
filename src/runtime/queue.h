// BoundedQueue: a many-sender, one-receiver queue of fixed capacity between
// tasks on the loop (a run's events to the runner, payloads to the publisher).
//
// Lives on the loop: senders, the receiver and their destruction stay on the
// loop thread. The queue closes for the receiver when the last Sender is gone;
// the receiver still gets every item queued before that, then recv() returns
// std::nullopt. When the Receiver is gone, sends return false and queued items
// are dropped. send() and recv() are cancellable; an aborted recv() takes no
// item and an aborted send() queues nothing.
// g++ 12: `co_await tx.send(Event{...})` with a brace-initialised aggregate is
// miscompiled (destroyed twice); build the item in a variable first.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/task.h"
#include "runtime/wait_list.h"

namespace runtime {

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList receiver_waiting;
  WaitList senders_waiting;

  bool closed() const { return senders == 0; }
};

}  // namespace detail

enum class TrySend {
  kSent,
  kFull,    // the item is left with the caller
  kClosed,  // the receiver is gone; the item is left with the caller
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Waits while the queue is full. False (item dropped) when the receiver is
  // gone. Cancellable.
  Task<bool> send(T item) {
    std::shared_ptr<detail::QueueState<T>> s = state_;
    for (;;) {
      if (!s->receiver_alive) co_return false;
      if (s->items.size() < s->capacity) {
        push(*s, std::move(item));
        co_return true;
      }
      co_await detail::async_park(s->senders_waiting, 0, asio::use_awaitable);
    }
  }

  // Moves from `item` only when it returns kSent.
  TrySend try_send(T&& item) {
    if (!state_->receiver_alive) return TrySend::kClosed;
    if (state_->items.size() >= state_->capacity) return TrySend::kFull;
    push(*state_, std::move(item));
    return TrySend::kSent;
  }

  bool receiver_alive() const { return state_->receiver_alive; }

 private:
  static void push(detail::QueueState<T>& s, T&& item) {
    s.items.push_back(std::move(item));
    s.receiver_waiting.wake_one();
  }

  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    if (--s->senders == 0) s->receiver_waiting.wake_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next item, or std::nullopt once every sender is gone and the queue is
  // drained. Cancellable.
  Task<std::optional<T>> recv() {
    std::shared_ptr<detail::QueueState<T>> s = state_;
    for (;;) {
      if (!s->items.empty()) {
        std::optional<T> item(std::move(s->items.front()));
        s->items.pop_front();
        s->senders_waiting.wake_one();
        co_return item;
      }
      if (s->closed()) co_return std::nullopt;
      co_await detail::async_park(s->receiver_waiting, 0, asio::use_awaitable);
    }
  }

  // Whether recv() would return at once (an item is queued, or the queue is
  // closed). Takes nothing.
  bool has_ready() const { return !state_->items.empty() || state_->closed(); }
  std::size_t size() const { return state_->items.size(); }

 private:
  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    s->receiver_alive = false;
    s->items.clear();
    s->senders_waiting.wake_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// The two ends of one queue.
template <class T>
struct BoundedQueue {
  Sender<T> sender;
  Receiver<T> receiver;
};

// `auto [tx, rx] = make_bounded_queue<Event>(1024);` A capacity of 0 is taken
// as 1: a queue that can never hold an item would block every sender.
template <class T>
BoundedQueue<T> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return BoundedQueue<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime
