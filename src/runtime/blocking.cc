#include "runtime/blocking.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

std::mutex trim_mu;
std::condition_variable trims_changed;
uint64_t trims_asked = 0;  // guarded by trim_mu
uint64_t trims_done = 0;   // guarded by trim_mu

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
  {
    std::lock_guard lock(trim_mu);
    ++trims_asked;
  }
  asio::post(blocking_pool(), [] {
    ::malloc_trim(0);
    {
      std::lock_guard lock(trim_mu);
      ++trims_done;
    }
    trims_changed.notify_all();
  });
}

std::shared_ptr<const void> trim_heap_when_dropped() {
  static const char token = 0;
  return std::shared_ptr<const void>(&token, [](const void*) { trim_heap_soon(); });
}

bool wait_for_heap_trims(base::Nanos bound) {
  std::unique_lock lock(trim_mu);
  // Trims finish in any order: as many done as were asked means one asked
  // after the caller's frees has run, or a later one has.
  const uint64_t target = trims_asked;
  return trims_changed.wait_for(lock, bound, [target] { return trims_done >= target; });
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
