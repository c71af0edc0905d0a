// RunTrace: the timing record of one run, a list of at most 2,000 timed
// spans (set-up phases, model requests, tool calls) with a few measured
// values each, written as compact JSON with the run's snapshot. A cheap
// handle: copies share one record. As a run hook it opens a span at every
// model request and tool call and closes it at the outcome; it never
// changes what the run does.
//
// Safe from any thread: every operation takes the record's one lock for its
// whole work, and nothing waits while holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "llm/hook.h"

namespace agent::trace {

inline constexpr std::size_t kMaxSpans = 2000;

struct Span {
  std::string kind;  // "model", "tool", "setup", "pii_reveal", "pii_protect"
  std::string name;
  uint64_t start_ms = 0;  // since the trace's creation
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> error;
  base::Json meta = base::Json::object();  // insertion order
};

// The record behind the handle; begin/end are called with the lock held.
struct State {
  uint64_t started_at_ms = 0;
  base::SteadyTime start;
  const base::Clock* clock = nullptr;
  std::vector<Span> spans;
  std::optional<std::size_t> open_turn;
  std::unordered_map<std::string, std::size_t> by_effect;

  std::optional<std::size_t> begin(std::string_view kind, std::string_view name);
  void end(std::size_t index, std::optional<std::string> error);
  uint64_t elapsed_ms() const;
};

class RunTrace;

// An open span; closes it when it ends. Inert when the span was not
// recorded (the cap was reached).
class SpanGuard {
 public:
  SpanGuard(SpanGuard&& other) noexcept;
  SpanGuard& operator=(SpanGuard&& other) noexcept;
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard();

  // Stores `value` under `key`; an existing key keeps its place.
  void meta(std::string_view key, uint64_t value);
  // Opens a span of the same kind named `name`, then closes this one; the
  // guard stands for the new span from then on.
  void next(std::string_view name);
  // Closes the span now with a failure text (a later end does nothing).
  void fail(std::string error);

  bool recorded() const { return index_.has_value(); }

 private:
  friend class RunTrace;
  struct Shared;
  SpanGuard(std::shared_ptr<Shared> shared, std::optional<std::size_t> index, std::string kind);

  std::shared_ptr<Shared> shared_;
  std::optional<std::size_t> index_;
  std::string kind_;
};

class RunTrace : public llm::RunHook {
 public:
  // A new, empty record, stamped now by `clock` (the system clock when
  // null; it must outlive the record).
  explicit RunTrace(const base::Clock* clock = nullptr);

  SpanGuard span(std::string_view kind, std::string_view name);
  // Marks the first streamed piece of the open model span ("ttft_ms").
  void first_delta();
  // {"started_at_ms":N,"spans":[...]}; the empty text if it cannot be written.
  std::string to_json() const;

  // Whether both handles refer to the same record.
  bool same_record(const RunTrace& other) const { return shared_ == other.shared_; }

  // --- as a run hook: kinds 5 to 9 ---
  bool observes(llm::HookEventKind kind) const override;
  runtime::Task<llm::ModelRequestAnswer> on_model_request(llm::RunContext&, const llm::ModelRequestDispatch&) override;
  runtime::Task<void> on_model_request_outcome(llm::RunContext&, const llm::ModelRequestOutcome&) override;
  runtime::Task<llm::ToolCallAnswer> on_tool_call(llm::RunContext&, const llm::ToolCallDispatch&) override;
  runtime::Task<llm::ToolOutcomeAnswer> on_tool_outcome(llm::RunContext&, const llm::ToolCallOutcome&) override;
  void on_text_delta(llm::RunContext&, std::string_view) override { first_delta(); }
  void on_reasoning_delta(llm::RunContext&, std::string_view) override { first_delta(); }
  void on_tool_call_delta(llm::RunContext&, const llm::ToolCallChunk&) override { first_delta(); }

 private:
  using Shared = SpanGuard::Shared;
  void dispatch(std::string step, std::string_view kind, std::string_view name, bool model);

  std::shared_ptr<Shared> shared_;
};

}  // namespace agent::trace
