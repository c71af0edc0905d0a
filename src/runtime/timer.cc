#include "runtime/timer.h"

#include <asio/steady_timer.hpp>

namespace runtime::detail {

Task<void> sleep_nanos(base::Nanos d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (d < base::Nanos::zero()) d = base::Nanos::zero();
  timer.expires_at(base::saturating_deadline(std::chrono::steady_clock::now(), d));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace runtime::detail
