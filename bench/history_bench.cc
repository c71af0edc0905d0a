// The model-facing history of long sessions: the full conversion, the
// budget check of one live request (the byte pre-check, which must not copy
// the history), the clear pass, and the token estimate, at 500 and 5,000
// rows so the growth shows. history_tokens_vs_npm.sh sets the estimate's
// time beside npm tiktoken encoding the same texts.
//
//   history_bench [--write_texts=FILE] [benchmark flags]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "agent/history/budget.h"
#include "agent/history/conversion.h"
#include "agent/history/persisted.h"
#include "base/json.h"
#include "session/session.h"
#include "tokenizer/o200k.h"

// Counts heap allocations, so the byte pre-check can show it allocates none.
static std::atomic<uint64_t> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using session::MessageRole;

constexpr uint64_t kWindow = 200000;

// Varied English-like prose of about `bytes` bytes.
std::string prose(size_t bytes, uint32_t seed) {
  static const char* kWords[] = {"the",    "parser", "returns", "a",      "token", "when",  "input",  "ends",
                                 "with",   "an",     "error",   "file",   "line",  "42:",   "struct", "fn()",
                                 "value",  "{",      "}",       "config", "cache", "write", "read",   "path/to/src.cc",
                                 "0x1f2e", "failed", "passed",  "test",   "build", "ninja", "cmake",  "warning:"};
  std::string out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    x = x * 1664525u + 1013904223u;
    out += kWords[(x >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
    out += ((x >> 8) % 11 == 0) ? "\n" : " ";
  }
  return out;
}

session::SessionMessage row(MessageRole role, std::string content, size_t i) {
  session::SessionMessage m;
  m.id = "m" + std::to_string(i);
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Rows in groups of four: a user message (every 50th names an image), an
// assistant reply, a read call and its 20 KB result.
session::Session make_session(size_t rows, uint64_t window) {
  session::Session s;
  s.clear_budget = window;
  for (size_t i = 0; s.messages.size() < rows; ++i) {
    const size_t n = s.messages.size();
    std::string ask = prose(200, static_cast<uint32_t>(i));
    if (i % 50 == 0) ask += " see <<file:screens/shot" + std::to_string(i) + ".png>>";
    s.messages.push_back(row(MessageRole::User, std::move(ask), n));
    if (s.messages.size() < rows) s.messages.push_back(row(MessageRole::Assistant, prose(300, 7 * i + 1), n + 1));
    const std::string id = "call_" + std::to_string(i);
    if (s.messages.size() < rows) {
      s.messages.push_back(row(
          MessageRole::ToolCall,
          agent::history::PersistedToolCall{id, "read", {{"path", "src/file" + std::to_string(i) + ".cc"}}}.serialize(),
          n + 2));
    }
    if (s.messages.size() < rows) {
      s.messages.push_back(
          row(MessageRole::ToolResult,
              agent::history::PersistedToolResult{id, "completed", prose(20000, 13 * i + 5)}.serialize(), n + 3));
    }
  }
  return s;
}

// The converted history with an image part by URL on every 50th user message,
// as a request of a vision run holds them.
std::vector<llm::Message> make_messages(size_t rows) {
  const session::Session s = make_session(rows, 0);
  const std::vector<skills::Skill> none;
  auto messages = agent::history::to_model_messages(s, agent::history::HistoryInputs{none});
  size_t users = 0;
  for (auto& m : messages) {
    if (auto* u = std::get_if<llm::UserMessage>(&m);
        u != nullptr && std::holds_alternative<llm::TextPart>(u->content[0])) {
      if (users++ % 50 == 0) u->content.push_back(llm::ImagePart{"image/png", "", "https://media.example/shot.png"});
    }
  }
  return messages;
}

void BM_ToModelMessages(benchmark::State& state) {
  const session::Session s = make_session(static_cast<size_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  const std::vector<skills::Skill> none;
  for (auto _ : state) {
    auto out = agent::history::to_model_messages(s, agent::history::HistoryInputs{none});
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(s.messages.size());
}
// Window 0: the conversion alone; 200,000: with the clear pass it runs (the
// memo warm after the first call, as for every run after a session's first).
BENCHMARK(BM_ToModelMessages)
    ->Args({500, 0})
    ->Args({5000, 0})
    ->Args({500, kWindow})
    ->Args({5000, kWindow})
    ->Unit(benchmark::kMillisecond);

void BM_BytePreCheck(benchmark::State& state) {
  const auto messages = make_messages(static_cast<size_t>(state.range(0)));
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const bool over = agent::history::may_reach_clear_trigger(messages, "", UINT64_MAX / 2);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(over);
  }
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(agent::history::serialized_len(messages).value());
}
BENCHMARK(BM_BytePreCheck)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// Second argument 0: every count is made afresh (a run's first request);
// 1: the counts of long texts come from the memo (every later request).
void cold_or_warm(benchmark::State& state) {
  if (state.range(1) != 0) return;
  state.PauseTiming();
  agent::history::clear_token_memo();
  state.ResumeTiming();
}

// One live request over the window: the bytes are over, so the tokens decide.
void BM_RequestBudgetCheck(benchmark::State& state) {
  const auto messages = make_messages(static_cast<size_t>(state.range(0)));
  agent::history::estimate_messages_tokens(messages);
  for (auto _ : state) {
    cold_or_warm(state);
    benchmark::DoNotOptimize(agent::history::request_exceeds(messages, "", kWindow * 80 / 100));
  }
}
BENCHMARK(BM_RequestBudgetCheck)
    ->Args({500, 0})
    ->Args({5000, 0})
    ->Args({500, 1})
    ->Args({5000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_ClearPass(benchmark::State& state) {
  const auto messages = make_messages(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = messages;
    agent::history::ClearedSet cleared;
    if (state.range(1) == 0) agent::history::clear_token_memo();
    state.ResumeTiming();
    agent::history::clear_pass(copy, cleared, agent::history::ClearBudget{kWindow, 0});
    benchmark::DoNotOptimize(copy);
    state.counters["cleared"] = static_cast<double>(cleared.size());
  }
}
BENCHMARK(BM_ClearPass)
    ->Args({500, 0})
    ->Args({5000, 0})
    ->Args({500, 1})
    ->Args({5000, 1})
    ->Unit(benchmark::kMillisecond);

// The texts the token estimate tokenises, for the comparison with npm tiktoken.
std::vector<std::string> estimate_texts(const std::vector<llm::Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    if (const auto* u = std::get_if<llm::UserMessage>(&m)) {
      for (const auto& p : u->content) {
        if (const auto* t = std::get_if<llm::TextPart>(&p)) texts.push_back(t->text);
        if (const auto* r = std::get_if<llm::ToolResultPart>(&p)) {
          for (const auto& c : r->content) {
            if (const auto* t = std::get_if<llm::TextPart>(&c)) texts.push_back(t->text);
          }
        }
      }
    } else if (const auto* a = std::get_if<llm::AssistantMessage>(&m)) {
      for (const auto& p : a->content) {
        if (const auto* t = std::get_if<llm::TextPart>(&p)) texts.push_back(t->text);
        if (const auto* c = std::get_if<llm::ToolCallPart>(&p)) {
          texts.push_back(c->name);
          texts.push_back(c->arguments_text());
        }
      }
    }
  }
  return texts;
}

void BM_EstimateTokens(benchmark::State& state) {
  const auto messages = make_messages(static_cast<size_t>(state.range(0)));
  uint64_t tokens = agent::history::estimate_messages_tokens(messages);
  for (auto _ : state) {
    cold_or_warm(state);
    tokens = agent::history::estimate_messages_tokens(messages);
    benchmark::DoNotOptimize(tokens);
  }
  // The estimate without the per-message and per-image constants: the count
  // npm must reproduce over the same texts.
  uint64_t text_tokens = 0;
  for (const auto& t : estimate_texts(messages)) text_tokens += agent::history::text_tokens(t);
  state.counters["tokens"] = static_cast<double>(text_tokens);
  state.counters["estimate"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EstimateTokens)
    ->Args({500, 0})
    ->Args({5000, 0})
    ->Args({500, 1})
    ->Args({5000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  std::string texts_path;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write_texts=", 14) == 0) {
      texts_path = argv[i] + 14;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!texts_path.empty()) {
    base::Json texts = base::Json::array();
    for (auto& t : estimate_texts(make_messages(5000))) texts.push_back(std::move(t));
    std::ofstream(texts_path) << base::to_compact(texts);
  }
  tokenizer::count_tokens("warm up");
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
