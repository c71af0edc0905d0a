// Items per second through a BoundedQueue: one producer and one consumer task
// on the same loop, as a run's events flow to the runner and the publisher.

#include <benchmark/benchmark.h>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>

#include "runtime/queue.h"
#include "runtime/task.h"

namespace {

constexpr int kItemsPerRound = 20'000;

runtime::Task<void> produce(runtime::Sender<std::int64_t> tx, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await tx.send(i)) co_return;
  }
}

runtime::Task<void> consume(runtime::Receiver<std::int64_t> rx, std::int64_t* sum) {
  while (auto item = co_await rx.recv()) *sum += *item;
}

void BM_QueueSendRecv(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  std::int64_t sum = 0;
  for (auto _ : state) {
    asio::io_context ctx(1);
    auto [tx, rx] = runtime::make_bounded_queue<std::int64_t>(capacity);
    asio::co_spawn(ctx, produce(std::move(tx), kItemsPerRound), asio::detached);
    asio::co_spawn(ctx, consume(std::move(rx), &sum), asio::detached);
    ctx.run();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kItemsPerRound);
}

// 1: every item is a hand-off; 512 and 1024: the run's real queue sizes.
BENCHMARK(BM_QueueSendRecv)->Arg(1)->Arg(512)->Arg(1024);

}  // namespace
