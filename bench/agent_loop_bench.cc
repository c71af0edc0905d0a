// What the agent loop and the run task add per model turn. An in-process
// scripted model (no HTTP) answers every turn with one call of a no-op tool;
// 10,000 turns per run. The reference, measured beside it, is the same model
// and tool driven by a bare loop: each turn pulls the reply's items and calls
// the tool, with no hooks, no items handed out and no events.
//
// Counters: turns per second and heap bytes allocated per turn (global
// operator new counted); the loop's added time per turn is the difference of
// the two runs' times per turn.

#include <benchmark/benchmark.h>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

#include "agent/stream/run_task.h"
#include "llm/agent_run.h"
#include "runtime/task.h"
#include "tests/support/scripted_completion_model.h"

namespace {

std::atomic<uint64_t> g_allocated{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr uint64_t kTurns = 10'000;

class NoopTool final : public llm::Tool {
 public:
  NoopTool() : def_("noop", "", base::Json::object()) {}
  const llm::ToolDefinition& definition() const override { return def_; }
  bool parallel_safe() const override { return true; }
  runtime::Task<llm::ToolOutput> call(std::string, llm::ToolCallContext) override {
    co_return llm::ToolOutput::text("ok");
  }

 private:
  llm::ToolDefinition def_;
};

std::shared_ptr<test_support::ScriptedCompletionModel> tool_calling_model() {
  auto model = std::make_shared<test_support::ScriptedCompletionModel>();
  model->record = false;
  model->repeat(test_support::ScriptedReply().text("step").tool_call("c", "noop", "{}").finish());
  return model;
}

llm::AgentSpec spec_for(std::shared_ptr<test_support::ScriptedCompletionModel> model) {
  llm::AgentSpec spec;
  spec.model = std::move(model);
  spec.tools.push_back(std::make_shared<NoopTool>());
  spec.settings.turn_limit = kTurns;  // the run ends on the limit after kTurns turns
  return spec;
}

void report(benchmark::State& state, uint64_t bytes) {
  const double turns = static_cast<double>(state.iterations() * kTurns);
  state.counters["turns_per_s"] = benchmark::Counter(turns, benchmark::Counter::kIsRate);
  state.counters["heap_bytes_per_turn"] = static_cast<double>(bytes) / turns;
}

runtime::Task<void> bare_turns(std::shared_ptr<test_support::ScriptedCompletionModel> model, llm::ToolPtr tool) {
  std::vector<llm::Message> history;
  llm::CompletionRequest request;
  for (uint64_t turn = 0; turn < kTurns; ++turn) {
    std::unique_ptr<llm::CompletionStream> s = model->stream_borrowed(request);
    llm::AssistantMessage reply;
    while (auto item = co_await s->next()) {
      if (auto* f = std::get_if<llm::FinalResponse>(&*item)) reply = std::move(f->message);
    }
    llm::UserMessage results;
    for (const llm::ToolCallPart& call : reply.tool_calls()) {
      llm::ToolCallContext context{call.id};
      llm::ToolOutput out = co_await tool->call(call.arguments_text(), std::move(context));
      results.content.push_back(llm::ToolResultPart{call.id, std::move(out.content)});
    }
    history.push_back(std::move(reply));
    history.push_back(std::move(results));
  }
  benchmark::DoNotOptimize(history.size());
}

void BM_BareTurnsReference(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    asio::io_context ctx(1);
    auto model = tool_calling_model();
    auto tool = std::make_shared<NoopTool>();
    const uint64_t before = g_allocated.load();
    asio::co_spawn(ctx, bare_turns(model, tool), asio::detached);
    ctx.run();
    bytes += g_allocated.load() - before;
  }
  report(state, bytes);
}

runtime::Task<void> loop_turns(llm::AgentSpec spec) {
  llm::AgentRun run(std::move(spec), llm::user_text("go"), {});
  uint64_t items = 0;
  while (co_await run.next()) ++items;
  benchmark::DoNotOptimize(items);
}

void BM_AgentLoopTurns(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    asio::io_context ctx(1);
    llm::AgentSpec spec = spec_for(tool_calling_model());
    const uint64_t before = g_allocated.load();
    runtime::spawn(ctx.get_executor(), loop_turns(std::move(spec)));
    ctx.run();
    bytes += g_allocated.load() - before;
  }
  report(state, bytes);
}

runtime::Task<base::Result<void>> publish_nothing(std::string) { co_return base::Result<void>{}; }

runtime::Task<void> run_task_turns(llm::AgentSpec spec) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  agent::stream::StreamOptions options;
  options.idle_budget = std::chrono::seconds(1800);
  options.tool_budget = std::chrono::seconds(1800);
  options.report_rejection = [](std::string_view, std::optional<uint64_t>) {};
  agent::stream::AgentStream stream =
      agent::stream::spawn_stream(ex, std::move(spec), llm::user_text("go"), {}, "s", "m", "u", std::nullopt,
                                  agent::stream::PublishFn(publish_nothing), options);
  uint64_t events = 0;
  while (co_await stream.events.recv()) ++events;
  benchmark::DoNotOptimize(events);
}

// The whole run task: the loop plus events to the consumer and records to a
// publisher that sends nowhere.
void BM_RunTaskTurns(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    asio::io_context ctx(1);
    llm::AgentSpec spec = spec_for(tool_calling_model());
    const uint64_t before = g_allocated.load();
    runtime::spawn(ctx.get_executor(), run_task_turns(std::move(spec)));
    ctx.run();
    bytes += g_allocated.load() - before;
  }
  report(state, bytes);
}

BENCHMARK(BM_BareTurnsReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentLoopTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunTaskTurns)->Unit(benchmark::kMillisecond);

}  // namespace
