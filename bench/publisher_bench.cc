// How long streamed text waits in the batching window before it is
// published. A model streams 10-byte text chunks at a steady rate (one every
// 7 ms, so the 256-byte rule never fires first) through the whole run task
// into a recording publisher; each chunk's delay runs from the moment the
// model hands it over to the moment its batch reaches the publisher. The
// reference is the window itself (50 ms) and, measured in the same run, how
// late a bare 50 ms timer of the loop wakes: p50 and p99 are reported beside
// them as ratios, and must stay within 50 ms + 2 ms. A tool call after text forces
// the batch out at once: that delay is reported too.

#include <benchmark/benchmark.h>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "agent/stream/run_task.h"
#include "runtime/timer.h"
#include "tests/support/scripted_completion_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kChunks = 120;
constexpr auto kGap = 7ms;

struct Timeline {
  std::vector<Clock::time_point> chunk_at;  // when the model handed chunk i over
  std::vector<std::pair<Clock::time_point, std::string>> published;
};

// Streams "chunk%03d  " texts with a real pause before each; then a tool
// call, so the last batch goes out forced.
class PacedModel final : public llm::CompletionModel {
 public:
  explicit PacedModel(Timeline* t) : t_(t) {}
  std::unique_ptr<llm::CompletionStream> stream(llm::CompletionRequest request) override {
    return std::make_unique<Stream>(t_, request.messages.size() > 1);
  }

 private:
  class Stream final : public llm::CompletionStream {
   public:
    Stream(Timeline* t, bool answered) : t_(t), answered_(answered) {}
    runtime::Task<std::optional<llm::StreamItem>> next() override {
      if (answered_) {
        if (done_) co_return std::nullopt;
        done_ = true;
        co_return llm::StreamItem(llm::FinalResponse{llm::AssistantMessage{{llm::TextPart{"end"}}}, {}, "m", "stop"});
      }
      if (i_ < kChunks) {
        co_await runtime::sleep_for(kGap);
        char text[16];
        std::snprintf(text, sizeof text, "chunk%03d  ", i_);
        ++i_;
        t_->chunk_at.push_back(Clock::now());
        co_return llm::StreamItem(llm::TextChunk{text});
      }
      if (i_ == kChunks) {
        ++i_;
        co_return llm::StreamItem(llm::ToolCallComplete{0, llm::make_tool_call("c1", "noop", "{}")});
      }
      if (done_) co_return std::nullopt;
      done_ = true;
      llm::AssistantMessage reply;
      reply.content.push_back(llm::make_tool_call("c1", "noop", "{}"));
      co_return llm::StreamItem(llm::FinalResponse{reply, {}, "m", "tool_calls"});
    }

   private:
    Timeline* t_;
    bool answered_;
    int i_ = 0;
    bool done_ = false;
  };
  Timeline* t_;
};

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

runtime::Task<base::Result<void>> record(Timeline* t, std::string bytes) {
  t->published.emplace_back(Clock::now(), std::move(bytes));
  co_return base::Result<void>{};
}

runtime::Task<void> one_run(Timeline* t) {
  llm::AgentSpec spec;
  spec.model = std::make_shared<PacedModel>(t);
  spec.tools.push_back(std::make_shared<NoopTool>());
  const runtime::Executor ex = co_await asio::this_coro::executor;
  agent::stream::StreamOptions options;
  options.report_rejection = [](std::string_view, std::optional<uint64_t>) {};
  agent::stream::AgentStream stream = agent::stream::spawn_stream(
      ex, std::move(spec), llm::user_text("go"), {}, "s", "m", "u", std::nullopt,
      [t](std::string bytes) { return record(t, std::move(bytes)); }, options);
  while (co_await stream.events.recv()) {
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The reference beside it: how late a bare 50 ms timer of the same loop
// wakes on this machine at this moment.
runtime::Task<void> bare_window(std::vector<double>* late) {
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    co_await runtime::sleep_for(50ms);
    late->push_back(ms(Clock::now() - start) - 50.0);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_DeltaPublishDelay(benchmark::State& state) {
  std::vector<double> delays;
  std::vector<double> forced;
  std::vector<double> timer_late;
  for (auto _ : state) {
    {
      asio::io_context ctx(1);
      runtime::spawn(ctx.get_executor(), bare_window(&timer_late));
      ctx.run();
    }
    Timeline t;
    asio::io_context ctx(1);
    runtime::spawn(ctx.get_executor(), one_run(&t));
    ctx.run();
    // Walk the published text batches in order; each holds the next chunks.
    std::size_t next_chunk = 0;
    for (const auto& [at, bytes] : t.published) {
      const base::Json record = base::Json::parse(bytes);
      if (record["type"] != "agent_message") continue;
      const std::string content = record["data"]["content"];
      const std::size_t n = content.size() / 10;
      const bool is_forced_batch = next_chunk + n == static_cast<std::size_t>(kChunks);
      for (std::size_t k = 0; k < n && next_chunk < t.chunk_at.size(); ++k, ++next_chunk) {
        const double d = ms(at - t.chunk_at[next_chunk]);
        delays.push_back(d);
        if (is_forced_batch && k + 1 == n) forced.push_back(d);
      }
    }
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) { return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(p * (delays.size() - 1))]; };
  const double window = 50.0;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = delays.empty() ? 0.0 : delays.back();
  state.counters["p99_over_window"] = pct(0.99) / window;
  state.counters["bound_ms"] = window + 2.0;
  // The bare timer's own lateness at p99, and the batching's p99 against
  // the window plus that lateness.
  const double late_p99 = percentile(timer_late, 0.99);
  state.counters["bare_timer_late_p99_ms"] = late_p99;
  state.counters["p99_over_window_plus_timer"] = pct(0.99) / (window + late_p99);
  double forced_max = 0;
  for (double f : forced) forced_max = std::max(forced_max, f);
  state.counters["forced_last_chunk_ms"] = forced_max;
}

BENCHMARK(BM_DeltaPublishDelay)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
