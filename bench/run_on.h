// Runs one coroutine on a loop the benchmark drives itself: `factory` makes
// the task, the loop runs until it ends, and its value comes back (an
// exception it ends with is thrown again). Not thread-safe; one loop, one
// caller.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace bench {

template <class F>
auto run_on(asio::io_context& ctx, F factory) {
  using R = typename decltype(factory())::value_type;
  std::optional<R> out;
  ctx.restart();
  asio::co_spawn(ctx, factory(), [&](std::exception_ptr e, R r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  ctx.run();
  return std::move(*out);
}

}  // namespace bench
