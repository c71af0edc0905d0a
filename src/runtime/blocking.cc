#include "runtime/blocking.h"

#include <malloc.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace runtime {

namespace {

std::size_t pool_size() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4 : cores;
}

std::mutex pool_mu;
std::atomic<asio::thread_pool*> pool{nullptr};

}  // namespace

asio::thread_pool& blocking_pool() {
  if (asio::thread_pool* p = pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(pool_mu);
  if (pool.load(std::memory_order_relaxed) == nullptr) {
    pool.store(new asio::thread_pool(pool_size()), std::memory_order_release);
  }
  return *pool.load(std::memory_order_relaxed);
}

void trim_heap_soon() {
  asio::post(blocking_pool(), [] { ::malloc_trim(0); });
}

bool join_blocking_pool(base::Nanos bound) {
  asio::thread_pool* p = pool.load(std::memory_order_acquire);
  if (p == nullptr) return true;
  static std::once_flag once;
  static std::shared_future<void> finished;
  std::call_once(once, [p] {
    // Jobs still queued are dropped; each thread ends after its running job.
    p->stop();
    auto done = std::make_shared<std::promise<void>>();
    finished = done->get_future().share();
    // join() has no timeout; a helper thread waits for it so we can give up.
    std::thread([p, done] {
      p->join();
      done->set_value();
    }).detach();
  });
  return finished.wait_for(bound) == std::future_status::ready;
}

}  // namespace runtime
