// Streamed-delta throughput of the completion client's reading path: a
// recorded chat-completions event stream, held in memory and cut into
// network-sized pieces, goes through the SSE parser and the stream assembler.
// The benchmark gives deltas (text, reasoning and tool-call chunks) and bytes
// per second. Then the reference: Node's JSON.parse of every event of the
// same stream, in one Node process kept for the run, in 30 rounds that
// alternate with ours (which side goes first alternates too), each of 50
// passes a side timed in CPU time, after a warm-up round of both; printed
// per round and at the end: ours over Node's bytes per CPU second, the median
// of the rounds' ratios and the ratio of each side's fastest pass.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// One pass of ours over the recording, as the completion client reads a
// body: each event where the parser holds it. The deltas seen.
size_t our_pass(const Recording& recording, std::vector<llm::StreamItem>& items) {
  http::SseParser parser;
  llm::StreamAssembler assembler;
  size_t seen = 0;
  const http::SseParser::EventSink sink = [&](http::SseEvent& e) { assembler.feed_in_place(e.data, items); };
  for (const auto& piece : recording.pieces) {
    if (!parser.feed(piece, sink)) return 0;
    seen += items.size();
    items.clear();
  }
  assembler.finish(items);
  seen += items.size();
  items.clear();
  return seen;
}

void BM_StreamedDeltas(benchmark::State& state) {
  const Recording recording = record();
  std::vector<llm::StreamItem> items;
  for (auto _ : state) {
    const size_t seen = our_pass(recording, items);
    if (seen == 0) state.SkipWithError("parser failed");
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recording.deltas));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recording.bytes));
  state.counters["deltas_per_stream"] = static_cast<double>(recording.deltas);
}
BENCHMARK(BM_StreamedDeltas)->Unit(benchmark::kMillisecond);

// The reference, on the same bytes: Node's JSON.parse of every `data:`
// payload, after splitting the stream into events in JavaScript. For each
// line on its input (a number of passes) it times that many passes in CPU
// time, as ours are timed, and prints its mean and fastest pass.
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
let sink = 0;
require('readline').createInterface({input: process.stdin}).on('line', (line) => {
  const passes = Number(line);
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
});
)js";

// CPU seconds per pass, the mean of a round's passes and the fastest.
struct PassTimes {
  double mean = -1;
  double best = -1;
};

// The Node process of the run, asked for one round at a time.
class NodeReference {
 public:
  explicit NodeReference(const std::string& stream) {
    if (::mkdtemp(dir_) == nullptr) return;
    data_ = std::string(dir_) + "/stream.txt";
    script_ = std::string(dir_) + "/parse.js";
    std::ofstream(data_, std::ios::binary) << stream;
    std::ofstream(script_) << kNodeScript;
    int to_node[2];
    int from_node[2];
    if (::pipe(to_node) != 0 || ::pipe(from_node) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_node[0], 0);
      ::dup2(from_node[1], 1);
      ::close(to_node[0]);
      ::close(to_node[1]);
      ::close(from_node[0]);
      ::close(from_node[1]);
      ::execlp("node", "node", script_.c_str(), data_.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(to_node[0]);
    ::close(from_node[1]);
    to_ = ::fdopen(to_node[1], "w");
    from_ = ::fdopen(from_node[0], "r");
  }
  ~NodeReference() {
    if (to_ != nullptr) std::fclose(to_);  // Node ends at the end of its input
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::remove(data_.c_str());
    std::remove(script_.c_str());
    ::rmdir(dir_);
  }
  NodeReference(const NodeReference&) = delete;
  NodeReference& operator=(const NodeReference&) = delete;

  PassTimes round(int passes) {
    PassTimes t;
    if (to_ == nullptr || from_ == nullptr) return t;
    std::fprintf(to_, "%d\n", passes);
    std::fflush(to_);
    char line[256];
    if (std::fgets(line, sizeof line, from_) == nullptr || std::sscanf(line, "%lf %lf", &t.mean, &t.best) != 2) {
      return PassTimes{};
    }
    return t;
  }

 private:
  char dir_[32] = "/tmp/sse_bench_XXXXXX";
  std::string data_, script_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

PassTimes our_round(const Recording& recording, int passes) {
  std::vector<llm::StreamItem> items;
  double total = 0;
  double best = 0;
  size_t sink = 0;
  for (int i = 0; i < passes; ++i) {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    sink += our_pass(recording, items);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    const double seconds = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    total += seconds;
    if (i == 0 || seconds < best) best = seconds;
  }
  benchmark::DoNotOptimize(sink);
  return PassTimes{total / passes, best};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Ours against Node, rounds alternating; false when Node did not run.
bool compare_with_node(int rounds, int passes) {
  const Recording recording = record();
  std::string stream;
  for (const auto& piece : recording.pieces) stream += piece;
  NodeReference node(stream);
  // The warm-up round on both sides: Node compiles its loop, ours fills caches.
  if (node.round(passes).mean <= 0) return false;
  (void)our_round(recording, passes);
  const double mb = static_cast<double>(recording.bytes) / 1e6;
  std::vector<double> ratios;
  double ours_best = 0;
  double node_best = 0;
  std::printf(
      "\nours against Node's JSON.parse of the same %.2f MB stream, MB per CPU second, %d passes a side a round:\n", mb,
      passes);
  for (int r = 0; r < rounds; ++r) {
    PassTimes ours, theirs;
    if (r % 2 == 0) {
      ours = our_round(recording, passes);
      theirs = node.round(passes);
    } else {
      theirs = node.round(passes);
      ours = our_round(recording, passes);
    }
    if (theirs.mean <= 0 || ours.mean <= 0) return false;
    ratios.push_back(theirs.mean / ours.mean);
    ours_best = r == 0 ? ours.best : std::min(ours_best, ours.best);
    node_best = r == 0 ? theirs.best : std::min(node_best, theirs.best);
    std::printf("  round %2d (%s first): ours %.0f, node %.0f: %.2fx\n", r, r % 2 == 0 ? "ours" : "node",
                mb / ours.mean, mb / theirs.mean, ratios.back());
  }
  std::printf(
      "ours / node, bytes per CPU second: median of the rounds %.2fx; fastest passes %.2fx (%.0f / %.0f MB/s)\n",
      median(ratios), node_best / ours_best, mb / ours_best, mb / node_best);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::signal(SIGPIPE, SIG_IGN);  // a Node that did not start: the round says so
  if (!compare_with_node(30, 50)) {
    std::fprintf(stderr, "node did not run\n");
    return 1;
  }
  return 0;
}
