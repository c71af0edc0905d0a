// Streamed-delta throughput of the completion client's reading path: a
// recorded chat-completions event stream, held in memory and cut into
// network-sized pieces, goes through the SSE parser and the stream assembler.
// The figure is deltas (text, reasoning and tool-call chunks) per second, and
// bytes per second beside Node's JSON.parse of the same stream, with the
// ratio of the two (times_node) from the same run, and the ratio of the
// fastest pass of each side (times_node_best), which a busy machine moves
// less.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/sse_parser.h"
#include "llm/stream_assembler.h"

namespace {

std::string event(const base::Json& delta, const base::Json& finish = nullptr) {
  const base::Json chunk{
      {"id", "chatcmpl-bench"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "gpt-bench"},
      {"choices", base::Json::array({base::Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + base::to_compact(chunk) + "\n\n";
}

struct Recording {
  std::vector<std::string> pieces;  // as the network would hand them over
  size_t deltas = 0;
  size_t bytes = 0;
};

// A reply like a real one: some reasoning, a long answer in small deltas
// (some multi-byte), then two tool calls whose arguments arrive in fragments.
Recording record() {
  std::string stream;
  size_t deltas = 0;
  for (int i = 0; i < 200; ++i) {
    stream += event(base::Json{{"reasoning_content", "considering step " + std::to_string(i) + " "}});
    ++deltas;
  }
  for (int i = 0; i < 2000; ++i) {
    stream += event(base::Json{{"content", i % 10 == 0 ? " gr\xC3\xBC\xC3\x9F" : " token" + std::to_string(i)}});
    ++deltas;
  }
  for (int call = 0; call < 2; ++call) {
    stream += event(base::Json{
        {"tool_calls", base::Json::array({base::Json{{"index", call},
                                                     {"id", "call_" + std::to_string(call)},
                                                     {"type", "function"},
                                                     {"function", {{"name", "write"}, {"arguments", ""}}}}})}});
    ++deltas;
    for (int i = 0; i < 300; ++i) {
      const std::string fragment =
          i == 0 ? R"({"content":")" : (i == 299 ? R"(line"})" : "line " + std::to_string(i) + R"(\n)");
      stream += event(base::Json{
          {"tool_calls", base::Json::array({base::Json{{"index", call}, {"function", {{"arguments", fragment}}}}})}});
      ++deltas;
    }
  }
  stream += event(base::Json::object(), "tool_calls");
  stream += "data: " +
            base::to_compact(base::Json{{"choices", base::Json::array()},
                                        {"usage", {{"prompt_tokens", 5000}, {"completion_tokens", 2800}}}}) +
            "\n\n";
  stream += "data: [DONE]\n\n";

  Recording r;
  r.deltas = deltas;
  r.bytes = stream.size();
  constexpr size_t kPiece = 1400;  // about one TCP segment
  for (size_t at = 0; at < stream.size(); at += kPiece) r.pieces.push_back(stream.substr(at, kPiece));
  return r;
}

// Node's CPU seconds per pass over the stream: the mean of its timed passes
// and its fastest pass.
struct NodeTimes {
  double mean = -1;
  double best = -1;
};
NodeTimes node_seconds_per_pass(const std::string& stream);

// Node's bytes per second on the whole recording (mean and fastest pass),
// measured once per run.
NodeTimes node_bytes_per_second(const Recording& recording) {
  static const NodeTimes rate = [&] {
    std::string stream;
    for (const auto& piece : recording.pieces) stream += piece;
    const NodeTimes seconds = node_seconds_per_pass(stream);
    const auto bytes = static_cast<double>(recording.bytes);
    return NodeTimes{seconds.mean > 0 ? bytes / seconds.mean : 0.0, seconds.best > 0 ? bytes / seconds.best : 0.0};
  }();
  return rate;
}

void BM_StreamedDeltas(benchmark::State& state) {
  const Recording recording = record();
  std::vector<llm::StreamItem> items;
  const std::clock_t started = std::clock();
  std::clock_t best = 0;
  for (auto _ : state) {
    const std::clock_t pass_started = std::clock();
    http::SseParser parser;
    llm::StreamAssembler assembler;
    size_t seen = 0;
    // As the completion client reads a body: each event where the parser holds it.
    const http::SseParser::EventSink sink = [&](http::SseEvent& e) { assembler.feed_in_place(e.data, items); };
    for (const auto& piece : recording.pieces) {
      if (!parser.feed(piece, sink)) state.SkipWithError("parser failed");
      seen += items.size();
      items.clear();
    }
    assembler.finish(items);
    seen += items.size();
    items.clear();
    benchmark::DoNotOptimize(seen);
    if (const std::clock_t used = std::clock() - pass_started; best == 0 || used < best) best = used;
  }
  const double elapsed = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recording.deltas));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recording.bytes));
  state.counters["deltas_per_stream"] = static_cast<double>(recording.deltas);
  // Our bytes per second over Node's, both in CPU time, from this run: the
  // means of all passes, and (less open to a busy machine's noise) the
  // fastest pass of each side.
  const NodeTimes node = node_bytes_per_second(recording);
  if (node.mean > 0 && elapsed > 0) {
    const double ours = static_cast<double>(state.iterations()) * static_cast<double>(recording.bytes) / elapsed;
    state.counters["times_node"] = ours / node.mean;
  }
  if (node.best > 0 && best > 0) {
    const double ours_best = static_cast<double>(recording.bytes) * CLOCKS_PER_SEC / static_cast<double>(best);
    state.counters["best_MBps"] = ours_best / 1e6;
    state.counters["node_best_MBps"] = node.best / 1e6;
    state.counters["times_node_best"] = ours_best / node.best;
  }
}
BENCHMARK(BM_StreamedDeltas)->Unit(benchmark::kMillisecond);

// The reference, on the same bytes: Node's JSON.parse of every `data:`
// payload, after splitting the stream into events in JavaScript. Node times
// its own passes (after a warm-up) in CPU time, as ours is timed, so that a
// loaded machine does not tilt the ratio; it prints its mean time per pass
// and its fastest pass.
constexpr const char* kNodeScript = R"js(
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
function pass() {
  let n = 0;
  for (const event of text.split('\n\n')) {
    if (!event.startsWith('data: ')) continue;
    const data = event.slice(6);
    if (data === '[DONE]') continue;
    n += JSON.parse(data).choices.length;
  }
  return n;
}
for (let i = 0; i < 50; i++) pass();
const passes = 200;
let sink = 0;
let total = 0;
let best = Infinity;
for (let i = 0; i < passes; i++) {
  const start = process.cpuUsage();
  sink += pass();
  const used = process.cpuUsage(start);
  const seconds = (used.user + used.system) / 1e6;
  total += seconds;
  best = Math.min(best, seconds);
}
console.log(total / passes, best, sink);
)js";

NodeTimes node_seconds_per_pass(const std::string& stream) {
  char dir[] = "/tmp/sse_bench_XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string data = std::string(dir) + "/stream.txt";
  const std::string script = std::string(dir) + "/parse.js";
  std::ofstream(data, std::ios::binary) << stream;
  std::ofstream(script) << kNodeScript;
  NodeTimes seconds;
  if (FILE* pipe = ::popen(("node " + script + " " + data).c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %lf", &seconds.mean, &seconds.best) != 2) seconds = NodeTimes{};
    ::pclose(pipe);
  }
  std::remove(data.c_str());
  std::remove(script.c_str());
  ::rmdir(dir);
  return seconds;
}

void BM_NodeJsonParseReference(benchmark::State& state) {
  const Recording recording = record();
  std::string stream;
  for (const auto& piece : recording.pieces) stream += piece;
  const double seconds = node_seconds_per_pass(stream).mean;
  if (seconds <= 0) {
    state.SkipWithError("node did not run");
    return;
  }
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recording.bytes));
}
BENCHMARK(BM_NodeJsonParseReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
