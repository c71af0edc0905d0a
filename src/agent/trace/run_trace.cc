/*
 * Records timed spans in one shared, locked list and writes them out as JSON. Spans are opened
 * either through a SpanGuard, which closes its span when destroyed, or by the hook callbacks,
 * which remember a span's index under a step key until the matching outcome closes it. Both paths
 * go through State::begin and State::end, which take no lock themselves, so the caller has to hold
 * it. A refused span yields no index, and the later steps for it then do nothing.
 */
#include "agent/trace/run_trace.h"

#include <chrono>
#include <utility>

namespace agent::trace {

// Owned jointly by the trace's copies and its guards, so a guard may outlive the RunTrace that
// made it.
struct SpanGuard::Shared {
  mutable std::mutex mu;
  State state;
};

namespace {

// The prefixes keep the two kinds of key apart in by_effect: a tool call with id "1" must not
// replace the entry of turn 1.
std::string model_step(uint64_t turn) { return "model " + std::to_string(turn); }
std::string tool_step(std::string_view call_id) { return "tool " + std::string(call_id); }

}  // namespace

// --- State ---

uint64_t State::elapsed_ms() const {
  const auto d = clock->now() - start;
  // A clock that reads earlier than the start gives 0; cast to unsigned, a negative value would
  // become a huge one.
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::optional<std::size_t> State::begin(std::string_view kind, std::string_view name) {
  // At the cap this returns before reading the clock. Spans are only ever appended, so an index
  // handed out here stays right when the vector grows, which a pointer or reference would not.
  if (spans.size() >= kMaxSpans) return std::nullopt;
  Span s;
  s.kind = kind;
  s.name = name;
  s.start_ms = elapsed_ms();
  spans.push_back(std::move(s));
  return spans.size() - 1;
}

void State::end(std::size_t index, std::optional<std::string> error) {
  const uint64_t now = elapsed_ms();
  if (index >= spans.size()) return;
  Span& s = spans[index];
  // Ending a span twice would overwrite its duration and error, so callers drop their index once
  // they have closed it.
  s.duration_ms = now >= s.start_ms ? now - s.start_ms : 0;
  s.error = std::move(error);
}

// --- SpanGuard ---

SpanGuard::SpanGuard(std::shared_ptr<Shared> shared, std::optional<std::size_t> index, std::string kind)
    : shared_(std::move(shared)), index_(index), kind_(std::move(kind)) {}

SpanGuard::SpanGuard(SpanGuard&& other) noexcept
    : shared_(std::move(other.shared_)),
      index_(std::exchange(other.index_, std::nullopt)),
      kind_(std::move(other.kind_)) {}

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    // Takes over the span held so far and closes it at the end of this block. Without the
    // self-assignment test above, assigning a guard to itself would close its own span.
    SpanGuard old(std::move(*this));
    shared_ = std::move(other.shared_);
    index_ = std::exchange(other.index_, std::nullopt);
    kind_ = std::move(other.kind_);
  }
  return *this;
}

SpanGuard::~SpanGuard() {
  // Nothing is left to close after a move, after fail(), or when the span was refused at the cap.
  if (!shared_ || !index_) return;
  std::lock_guard lock(shared_->mu);
  shared_->state.end(*index_, std::nullopt);
}

void SpanGuard::meta(std::string_view key, uint64_t value) {
  if (!shared_ || !index_) return;
  std::lock_guard lock(shared_->mu);
  if (*index_ < shared_->state.spans.size()) shared_->state.spans[*index_].meta[std::string(key)] = value;
}

void SpanGuard::next(std::string_view name) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  // Opening and closing happen under one lock, so to_json never shows the state between them. At
  // the cap the old span is still closed and the guard turns inert; after fail() there is no old
  // span and only the opening happens.
  std::optional<std::size_t> opened = shared_->state.begin(kind_, name);
  if (index_) shared_->state.end(*index_, std::nullopt);
  index_ = opened;
}

void SpanGuard::fail(std::string error) {
  if (!shared_ || !index_) return;
  std::lock_guard lock(shared_->mu);
  shared_->state.end(*index_, std::move(error));
  // Keeps the destructor from ending the span again, which would erase the error text.
  index_.reset();
}

// --- RunTrace ---

RunTrace::RunTrace(const base::Clock* clock) : shared_(std::make_shared<Shared>()) {
  State& s = shared_->state;
  s.clock = clock ? clock : &base::SystemClock::get();
  // Span times count from this steady reading; the wall clock is used only for started_at_ms, so
  // changing the wall time does not shift the spans.
  s.start = s.clock->now();
  const auto since_epoch = s.clock->wall_now().time_since_epoch();
  s.started_at_ms =
      since_epoch.count() <= 0
          ? 0
          : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

SpanGuard RunTrace::span(std::string_view kind, std::string_view name) {
  std::optional<std::size_t> index;
  {
    std::lock_guard lock(shared_->mu);
    index = shared_->state.begin(kind, name);
  }
  return SpanGuard(shared_, index, std::string(kind));
}

void RunTrace::first_delta() {
  std::lock_guard lock(shared_->mu);
  State& s = shared_->state;
  // Taking the index out makes only the first piece of a turn count; later pieces find nothing and
  // leave before the clock is read.
  std::optional<std::size_t> turn = std::exchange(s.open_turn, std::nullopt);
  if (!turn || *turn >= s.spans.size()) return;
  const uint64_t now = s.elapsed_ms();
  Span& span = s.spans[*turn];
  span.meta["ttft_ms"] = now >= span.start_ms ? now - span.start_ms : 0;
}

std::string RunTrace::to_json() const {
  try {
    std::lock_guard lock(shared_->mu);
    const State& s = shared_->state;
    base::Json spans = base::Json::array();
    for (const Span& span : s.spans) {
      base::Json j = base::Json::object();
      j["kind"] = span.kind;
      j["name"] = span.name;
      j["start_ms"] = span.start_ms;
      // A span that is still open has no duration, and the missing key is how a reader can tell.
      if (span.duration_ms) j["duration_ms"] = *span.duration_ms;
      if (span.error) j["error"] = *span.error;
      if (!span.meta.empty()) j["meta"] = span.meta;
      spans.push_back(std::move(j));
    }
    base::Json out = base::Json::object();
    out["started_at_ms"] = s.started_at_ms;
    out["spans"] = std::move(spans);
    // Compact output. Invalid UTF-8, which an error text may contain, is replaced instead of
    // making dump throw and losing the whole record.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

bool RunTrace::observes(llm::HookEventKind kind) const {
  switch (kind) {
    case llm::HookEventKind::TextDelta:
    case llm::HookEventKind::ReasoningDelta:
    case llm::HookEventKind::ToolCallDelta:
    case llm::HookEventKind::ModelRequest:
    case llm::HookEventKind::ToolCall: return true;
    default: return false;
  }
}

void RunTrace::dispatch(std::string step, std::string_view kind, std::string_view name, bool model) {
  std::lock_guard lock(shared_->mu);
  State& s = shared_->state;
  std::optional<std::size_t> index = s.begin(kind, name);
  // Leaving no entry in by_effect makes the matching outcome a no-op.
  if (!index) return;
  // If a step key comes up again while its entry is still there, the outcome closes the newer
  // span.
  s.by_effect.insert_or_assign(std::move(step), *index);
  if (model) s.open_turn = *index;
}

runtime::Task<llm::ModelRequestAnswer> RunTrace::on_model_request(llm::RunContext&,
                                                                  const llm::ModelRequestDispatch& d) {
  dispatch(model_step(d.turn), "model", "turn " + std::to_string(d.turn), true);
  co_return std::nullopt;
}

runtime::Task<void> RunTrace::on_model_request_outcome(llm::RunContext&, const llm::ModelRequestOutcome& o) {
  std::lock_guard lock(shared_->mu);
  State& s = shared_->state;
  auto it = s.by_effect.find(model_step(o.turn));
  if (it == s.by_effect.end()) co_return;
  // Copied out first, because erasing the entry invalidates the iterator.
  const std::size_t index = it->second;
  s.by_effect.erase(it);
  if (!o.result.has_value()) {
    s.end(index, o.result.error().message);
    co_return;
  }
  s.end(index, std::nullopt);
  // end() tolerates an index out of range, but the direct access below does not.
  if (index >= s.spans.size()) co_return;
  const llm::CompletionResponse& reply = *o.result;
  base::Json& meta = s.spans[index].meta;
  // A reply that names no model is recorded under the name the request asked for.
  meta["model"] = reply.model.empty() ? o.request.model : reply.model;
  // Counts of 0 are what a provider that reports nothing leaves.
  if (reply.usage.input_tokens != 0) meta["input_tokens"] = reply.usage.input_tokens;
  if (reply.usage.output_tokens != 0) meta["output_tokens"] = reply.usage.output_tokens;
  if (reply.usage.cached_input_tokens != 0) meta["cached_input_tokens"] = reply.usage.cached_input_tokens;
}

runtime::Task<llm::ToolCallAnswer> RunTrace::on_tool_call(llm::RunContext&, const llm::ToolCallDispatch& d) {
  dispatch(tool_step(d.call_id), "tool", d.name, false);
  co_return llm::ToolCallAnswer::go_on();
}

runtime::Task<llm::ToolOutcomeAnswer> RunTrace::on_tool_outcome(llm::RunContext&, const llm::ToolCallOutcome& o) {
  std::lock_guard lock(shared_->mu);
  State& s = shared_->state;
  auto it = s.by_effect.find(tool_step(o.call.call_id));
  if (it == s.by_effect.end()) co_return std::nullopt;
  const std::size_t index = it->second;
  s.by_effect.erase(it);
  // A tool's error output becomes the span's error text; a success closes the span without one.
  s.end(index, o.output.is_error ? std::optional<std::string>(o.output.joined_text()) : std::nullopt);
  co_return std::nullopt;
}

}  // namespace agent::trace
