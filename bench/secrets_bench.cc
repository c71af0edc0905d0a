// The redaction a log line goes through (its message redacted, each text
// field looked through and redacted when it holds a secret), with 1 to 256
// secrets listed: base::redact_secrets, one pass over the text for every
// form of every secret (as it is, percent-encoded, base64), beside the
// search it replaced (kept here as the reference: one search of the text per
// secret, secrets as they are only), on the same lines in one run. A clean
// line is the common case; an echo holds one secret (each round redacts a
// fresh copy, whose cost is measured alone). format_line of the same record
// shows what the rest of a line costs.
//
// Has its own main: the process-wide list only grows, so each count of
// secrets is listed and then its pairs run, smallest count first.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/secrets.h"
#include "bench/ratio_reporter.h"
#include "telemetry/log_format.h"
#include "telemetry/log_record.h"

namespace {

constexpr int kCounts[] = {1, 4, 16, 64, 256};

// The previous redaction: secrets longest first, each searched for in turn.
struct TodayList {
  std::vector<std::string> by_length;

  void add(const std::string& secret) {
    by_length.push_back(secret);
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  bool contains(std::string_view text) const {
    if (text.size() < base::kShortestSecret) return false;
    return std::any_of(by_length.begin(), by_length.end(),
                       [&](const std::string& s) { return text.find(s) != std::string_view::npos; });
  }
  bool redact(std::string& text) const {
    if (text.size() < base::kShortestSecret) return false;
    bool changed = false;
    for (const std::string& secret : by_length) {
      std::size_t at = text.find(secret);
      while (at != std::string::npos) {
        text.replace(at, secret.size(), base::kRedactedSecret);
        changed = true;
        at = text.find(secret, at + base::kRedactedSecret.size());
      }
    }
    return changed;
  }
};

TodayList today;

// Tokens of 40 characters with '+', '/' and '=' among them, so that every
// secret has all its forms.
std::string secret_of(int i) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  uint32_t state = 2654435761u * static_cast<uint32_t>(i + 1);
  std::string s = "tok_";
  while (s.size() < 40) {
    state = state * 1103515245u + 12345u;
    s += kAlphabet[(state >> 16) % (sizeof kAlphabet - 1)];
  }
  return s;
}

telemetry::LogRecord line_of(bool echo) {
  telemetry::LogRecord r;
  r.level = telemetry::Level::warn;
  r.target = "agent::session_control::drain";
  r.message = "next_pending_message failed";
  const std::string error = echo ? "rpc GetPendingMessages: PERMISSION_DENIED: denied for " + secret_of(0) + " (2 of 3)"
                                 : "rpc GetPendingMessages: PERMISSION_DENIED: denied for this caller (2 of 3)";
  r.fields = {{"session_id", "sess-4f1c2a9e-7b3d-4e1f-9a2b-1c3d5e7f9a0b"},
              {"error", error},
              {"url", "https://workspace.example.com/api/v1/sessions/pending"},
              {"attempt", 2}};
  return r;
}

// What the logger does to a line before it is written.
template <typename Contains, typename Redact>
void redact_line(telemetry::LogRecord& r, Contains contains, Redact redact) {
  redact(r.message);
  for (telemetry::Field& field : r.fields) {
    if (const auto* text = std::get_if<std::string>(&field.value.value()); text != nullptr && contains(*text)) {
      std::string copy = *text;
      redact(copy);
      field.value = telemetry::FieldValue(std::move(copy));
    }
  }
}

// A clean line is left as it is, so it is redacted in place round after
// round; an echo is redacted in a fresh copy each round.
template <typename Contains, typename Redact>
void run_line(benchmark::State& state, bool echo, Contains contains, Redact redact) {
  const telemetry::LogRecord line = line_of(echo);
  telemetry::LogRecord clean = line;
  for (auto _ : state) {
    if (echo) {
      telemetry::LogRecord r = line;
      redact_line(r, contains, redact);
      benchmark::DoNotOptimize(r);
    } else {
      redact_line(clean, contains, redact);
      benchmark::DoNotOptimize(clean);
    }
  }
}

void run_today(benchmark::State& state, bool echo) {
  run_line(
      state, echo, [](std::string_view t) { return today.contains(t); },
      [](std::string& t) { return today.redact(t); });
}

void run_now(benchmark::State& state, bool echo) {
  run_line(state, echo, base::contains_secret, base::redact_secrets_in_place);
}

// The copy of the record that each round of an echo starts from.
void run_copy(benchmark::State& state) {
  const telemetry::LogRecord line = line_of(true);
  for (auto _ : state) {
    telemetry::LogRecord r = line;
    benchmark::DoNotOptimize(r);
  }
}

void run_format(benchmark::State& state) {
  const telemetry::LogRecord line = line_of(false);
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::format_line(line, false));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RegisterBenchmark("format_line", run_format)->Repetitions(10);
  benchmark::RegisterBenchmark("copy", run_copy)->Repetitions(10);
  benchmark::RunSpecifiedBenchmarks(&reporter, "^(format_line|copy)(/|$)");
  int listed = 0;
  for (const int count : kCounts) {
    for (; listed < count; ++listed) {
      base::register_secret(secret_of(listed));
      today.add(secret_of(listed));
    }
    const std::string n = std::to_string(count);
    for (const char* kind : {"clean", "echo"}) {
      const bool echo = std::string_view(kind) == "echo";
      benchmark::RegisterBenchmark(("now/" + std::string(kind) + "/" + n).c_str(), [echo](benchmark::State& s) {
        run_now(s, echo);
      })->Repetitions(10);
      benchmark::RegisterBenchmark(("today/" + std::string(kind) + "/" + n).c_str(), [echo](benchmark::State& s) {
        run_today(s, echo);
      })->Repetitions(10);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "^(now|today)/[a-z]+/" + n + "(/|$)");
  }
  bench::RatioReporter::print_heading();
  for (const int count : kCounts) {
    for (const char* kind : {"clean", "echo"}) {
      const std::string suffix = std::string(kind) + "/" + std::to_string(count);
      reporter.print_ratio("now/" + suffix, "today/" + suffix, 16, 18);
    }
  }
  std::printf("  an echo's round copies the record first: median %.1f ns; format_line of it: median %.1f ns\n",
              reporter.median("copy"), reporter.median("format_line"));
  benchmark::Shutdown();
  return 0;
}
