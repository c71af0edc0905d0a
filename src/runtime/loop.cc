#include "runtime/loop.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace runtime {

namespace detail {

void keep_forever(std::unique_ptr<asio::io_context> ctx) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(ctx));
}

}  // namespace detail

EventLoop::EventLoop() : ctx_(std::make_unique<asio::io_context>(1)), work_(asio::make_work_guard(*ctx_)) {
  thread_ = std::thread([this] { run(); });
}

EventLoop::~EventLoop() {
  if (!stopped_) stop();
  if (!drained_) detail::keep_forever(std::move(ctx_));
}

void EventLoop::run() {
  for (;;) {
    try {
      ctx_->run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not take the loop down with it.
      std::fprintf(stderr, "event loop handler threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "event loop handler threw a non-standard exception\n");
    }
  }
  ran_out_.set_value();
}

bool EventLoop::stop(base::Nanos grace) {
  if (stopped_) return drained_;
  stopped_ = true;
  std::future<void> ran_out = ran_out_.get_future();
  asio::post(*ctx_, [ex = executor()] { detail::registry_of(ex).abort_all(); });
  work_.reset();
  drained_ = ran_out.wait_for(grace) == std::future_status::ready;
  if (!drained_) ctx_->stop();
  thread_.join();
  return drained_;
}

}  // namespace runtime
