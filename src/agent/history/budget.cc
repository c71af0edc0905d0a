/*
 * Estimates what a message list costs in JSON bytes and in tokens, and shrinks it by replacing old
 * tool results with short placeholders naming the call. Byte counts come first because they need
 * no tokenizer; token counts follow only when bytes cannot settle the question, and long texts are
 * remembered in a process-wide memo. clear_pass_over does the clearing: results whose ids are in
 * the cleared set are replaced on each pass, and new ids join once the estimate exceeds 60% of the
 * window. Callers must therefore keep the set between passes for the same results to stay cleared.
 */
#include "agent/history/budget.h"

#include <simdjson.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "agent/tools/frame/tool_traits.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "llm/prefix_probe.h"
#include "session/session.h"
#include "telemetry/log.h"
#include "tokenizer/o200k.h"

namespace agent::history {
namespace {

const telemetry::Logger kLog{"agent::history"};

// Joins several lambdas into one object with all their call operators, so std::visit picks the one
// that matches the part's type. A type without a matching lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas in Overloaded{...}.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A limit in bytes, not characters; truncate_utf8 applies it in placeholder_for.
constexpr size_t kPlaceholderArgumentBytes = 200;

// Adds up the bytes nlohmann's compact writer would produce.
class CountingAdapter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Nothing is stored: the writer's output is only counted and then dropped.
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  uint64_t count = 0;
};

// One writer per thread, made once: counting a value allocates nothing.
struct ValueCounter {
  // Must stay above writer, whose initializer uses it. Both share the one adapter, so the count
  // can be read here after a dump.
  std::shared_ptr<CountingAdapter> adapter = std::make_shared<CountingAdapter>();
  nlohmann::detail::serializer<base::Json> writer{adapter, ' ', base::Json::error_handler_t::replace};
};

uint64_t json_value_len(const base::Json& value) {
  // One counter per thread needs no lock, but its count survives from the last call and has to be
  // set to zero before each dump.
  thread_local ValueCounter counter;
  counter.adapter->count = 0;
  // The two false arguments ask for compact output and for non-ASCII text to be left unescaped;
  // json_string_len relies on the same form.
  counter.writer.dump(value, false, false, 0);
  return counter.adapter->count;
}

// The bytes a character adds beyond itself when the compact writer escapes
// it: quote, backslash and the short control escapes add 1, other control
// characters ("\u00XX") add 5.
constexpr std::array<uint8_t, 256> kEscapeExtra = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) t[c] = 1;
  return t;
}();

// A JSON string literal's length, quotes included, as the compact writer
// writes it.
uint64_t json_string_len(std::string_view text) {
  // Invalid UTF-8 is repaired first, which can change the length, so the byte table would not give
  // the right count for the original text. The repaired text goes through the real writer.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return json_value_len(base::Json(base::make_valid_utf8(text)));
  }
  // Starts with the two quotes and the raw bytes. For a"b that is 2 + 3, and the quote inside adds
  // 1, which makes 6 for "a\"b".
  uint64_t n = 2 + text.size();
  for (const char ch : text) n += kEscapeExtra[static_cast<unsigned char>(ch)];
  return n;
}

uint64_t digits_len(uint64_t v) {
  // Starts at 1 because 0 is also written with one digit; 1234 is divided three times and gives 4.
  uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Each literal below is the fixed text of llm::to_json's form around values.
uint64_t text_part_len(const llm::TextPart& p) {
  // sizeof counts the literal's terminating NUL, hence the - 1 here and in the other length
  // functions.
  return sizeof(R"({"type":"text","text":})") - 1 + json_string_len(p.text);
}

uint64_t image_part_len(const llm::ImagePart& p) {
  // Starts with an object that is already closed; each field added below brings its own leading
  // comma.
  uint64_t n = sizeof(R"({"type":"image"})") - 1;
  // Inline data wins: the URL is then not counted, and mime_type is counted even when empty. In
  // the URL form an empty mime_type is left out. This must match what llm::to_json writes.
  if (!p.data.empty()) {
    n += sizeof(R"(,"mime_type":)") - 1 + json_string_len(p.mime_type);
    n += sizeof(R"(,"data":)") - 1 + json_string_len(p.data);
  } else {
    n += sizeof(R"(,"url":)") - 1 + json_string_len(p.url);
    if (!p.mime_type.empty()) n += sizeof(R"(,"mime_type":)") - 1 + json_string_len(p.mime_type);
  }
  return n;
}

template <class Parts, class PartLen>
uint64_t array_len(const Parts& parts, PartLen part_len) {
  // Two brackets and a comma between neighbours: three parts cost 2 + 2 bytes besides their own.
  // The test for empty is needed because size() - 1 would wrap around at zero.
  uint64_t n = 2 + (parts.empty() ? 0 : parts.size() - 1);
  for (const auto& p : parts) n += part_len(p);
  return n;
}

uint64_t result_content_len(const llm::ToolResultContent& c) {
  return std::visit(
      Overloaded{
          [](const llm::TextPart& p) { return text_part_len(p); },
          [](const llm::ImagePart& p) { return image_part_len(p); },
          [](const llm::JsonPart& p) { return sizeof(R"({"type":"json","value":})") - 1 + json_value_len(p.value); },
      },
      c);
}

uint64_t user_part_len(const llm::UserPart& part) {
  return std::visit(Overloaded{
                        [](const llm::TextPart& p) { return text_part_len(p); },
                        [](const llm::ImagePart& p) { return image_part_len(p); },
                        [](const llm::ToolResultPart& p) {
                          // The literal leaves out the values, so nothing stands between
                          // "call_id": and the comma; the id and the content array are added
                          // behind it.
                          return sizeof(R"({"type":"tool_result","call_id":,"content":})") - 1 +
                                 json_string_len(p.call_id) + array_len(p.content, result_content_len);
                        },
                    },
                    part);
}

uint64_t assistant_part_len(const llm::AssistantPart& part) {
  return std::visit(Overloaded{
                        [](const llm::TextPart& p) { return text_part_len(p); },
                        [](const llm::ToolCallPart& p) {
                          // Parsed arguments are held as their compact text, which is
                          // what the writer gives back; others are null and their text.
                          uint64_t n = sizeof(R"({"type":"tool_call","id":,"name":,"arguments":})") - 1 +
                                       json_string_len(p.id) + json_string_len(p.name) +
                                       p.arguments.value_text().size();
                          // Arguments that did not parse are written twice over: as null under
                          // "arguments" and as an escaped string under "raw_arguments".
                          if (!p.arguments.parsed()) {
                            n += sizeof(R"(,"raw_arguments":)") - 1 + json_string_len(p.arguments_text());
                          }
                          return n;
                        },
                        [](const llm::ReasoningPart& p) {
                          uint64_t n = sizeof(R"({"type":"reasoning","text":,"index":})") - 1 +
                                       json_string_len(p.text) + digits_len(p.index);
                          // The key is written only when there is provider data, so a null value
                          // adds nothing, not the four bytes of "null".
                          if (!p.provider_data.is_null()) {
                            n += sizeof(R"(,"provider_data":)") - 1 + json_value_len(p.provider_data);
                          }
                          return n;
                        },
                    },
                    part);
}

uint64_t message_len(const llm::Message& message) {
  return std::visit(Overloaded{
                        [](const llm::SystemMessage& m) {
                          return sizeof(R"({"role":"system","content":})") - 1 + json_string_len(m.text);
                        },
                        [](const llm::UserMessage& m) {
                          return sizeof(R"({"role":"user","content":})") - 1 + array_len(m.content, user_part_len);
                        },
                        [](const llm::AssistantMessage& m) {
                          return sizeof(R"({"role":"assistant","content":})") - 1 +
                                 array_len(m.content, assistant_part_len);
                        },
                    },
                    message);
}

// ⌊window × pct / 100⌋ without overflow.
uint64_t percent_of(uint64_t window, uint64_t pct) { return window / 100 * pct + window % 100 * pct / 100; }

// A failed count becomes the largest value, so callers treat the list as too big to dismiss by its
// bytes.
uint64_t bytes_or_max(const std::vector<llm::Message>& messages) {
  auto len = serialized_len(messages);
  return len ? *len : UINT64_MAX;
}

// The argument text a placeholder names; empty when it cannot be written.
std::string placeholder_for(std::string_view tool_name, const llm::ToolCallPart& call) {
  const std::string_view text = call.arguments_text();
  std::string args(base::truncate_utf8(text, kPlaceholderArgumentBytes));
  // The ellipsis marks arguments that were cut; arguments that fit are shown as they are.
  if (args.size() < text.size()) args += "\xE2\x80\xA6";
  std::string out(kClearedPrefix);
  out += " \xE2\x80\x94 ";
  out += tool_name;
  out += " ";
  out += args;
  out += ". If you still need it and the call only reads data, call it again.]";
  return out;
}

bool is_clearable(std::string_view name) { return tools::traits_of(name).clearable; }

// Looks only at the first content part, since a replaced result holds just the placeholder. This
// keeps a second pass from replacing a placeholder with another one.
bool already_cleared(const llm::ToolResultPart& part) {
  if (part.content.empty()) return false;
  const auto* text = std::get_if<llm::TextPart>(&part.content.front());
  return text != nullptr && text->text.starts_with(kClearedPrefix);
}

// One tool result that may be replaced. The indexes locate it in the message list, and they stay
// valid because a pass changes parts in place and does not add or remove messages.
struct Candidate {
  std::string placeholder;
  std::string call_id;
  size_t message_index = 0;
  size_t part_index = 0;
  // Tokens of the result minus those of the placeholder, 0 when the placeholder is no shorter.
  uint64_t saved_tokens = 0;
};

}  // namespace

namespace {

// Texts shorter than this are counted afresh: hashing them saves little.
constexpr size_t kMemoMinBytes = 2048;
// At 65536 entries the whole map is emptied instead of dropping single entries, which bounds its
// memory without tracking use.
constexpr size_t kMemoMaxEntries = 1 << 16;

// Holds counts but not the texts, so an entry costs the same however long its text was. Access to
// the map goes through mu.
struct TokenMemo {
  std::mutex mu;
  std::unordered_map<uint64_t, uint64_t> counts;  // hash of (bytes, length) -> tokens
};

TokenMemo& token_memo() {
  static TokenMemo* memo = new TokenMemo;  // never destroyed: used until exit
  return *memo;
}

uint64_t memo_key(std::string_view text) {
  return std::hash<std::string_view>{}(text) ^ (static_cast<uint64_t>(text.size()) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

// Short texts go straight to the tokenizer; texts of 2048 bytes or more are looked up in the memo
// first.
uint64_t text_tokens(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() < kMemoMinBytes) return tokenizer::count_tokens(text);
  const uint64_t key = memo_key(text);
  TokenMemo& memo = token_memo();
  {
    std::lock_guard lock(memo.mu);
    if (auto it = memo.counts.find(key); it != memo.counts.end()) return it->second;
  }
  // Counted without the lock, so that a long text does not hold up other threads. Two threads may
  // count the same text at once; emplace then keeps the first entry, and both return their own
  // count.
  const uint64_t count = tokenizer::count_tokens(text);
  std::lock_guard lock(memo.mu);
  if (memo.counts.size() >= kMemoMaxEntries) memo.counts.clear();
  memo.counts.emplace(key, count);
  return count;
}

void clear_token_memo() {
  TokenMemo& memo = token_memo();
  std::lock_guard lock(memo.mu);
  memo.counts.clear();
}

// Images cost a flat kImageTokens whatever their size, and JSON is counted in its compact text.
// Sums saturate instead of wrapping, so an extreme total cannot look small.
uint64_t tool_result_tokens(const std::vector<llm::ToolResultContent>& content) {
  uint64_t total = 0;
  for (const auto& c : content) {
    const uint64_t t = std::visit(Overloaded{
                                      [](const llm::TextPart& p) { return text_tokens(p.text); },
                                      [](const llm::ImagePart&) { return kImageTokens; },
                                      [](const llm::JsonPart& p) { return text_tokens(base::to_compact(p.value)); },
                                  },
                                  c);
    total = base::saturating_add(total, t);
  }
  return total;
}

// Starts from a fixed cost per message and adds the text the parts carry. For tool calls that is
// the name and the argument text; ids and provider data are not counted.
uint64_t estimate_message_tokens(const llm::Message& message) {
  uint64_t total = kMessageTokens;
  std::visit(Overloaded{
                 [&](const llm::SystemMessage& m) { total = base::saturating_add(total, text_tokens(m.text)); },
                 [&](const llm::UserMessage& m) {
                   for (const auto& part : m.content) {
                     const uint64_t t =
                         std::visit(Overloaded{
                                        [](const llm::TextPart& p) { return text_tokens(p.text); },
                                        [](const llm::ImagePart&) { return kImageTokens; },
                                        [](const llm::ToolResultPart& p) { return tool_result_tokens(p.content); },
                                    },
                                    part);
                     total = base::saturating_add(total, t);
                   }
                 },
                 [&](const llm::AssistantMessage& m) {
                   for (const auto& part : m.content) {
                     const uint64_t t = std::visit(Overloaded{
                                                       [](const llm::TextPart& p) { return text_tokens(p.text); },
                                                       [](const llm::ToolCallPart& p) {
                                                         return base::saturating_add(text_tokens(p.name),
                                                                                     text_tokens(p.arguments_text()));
                                                       },
                                                       [](const llm::ReasoningPart& p) { return text_tokens(p.text); },
                                                   },
                                                   part);
                     total = base::saturating_add(total, t);
                   }
                 },
             },
             message);
  return total;
}

uint64_t estimate_messages_tokens(const std::vector<llm::Message>& messages) {
  uint64_t total = 0;
  for (const auto& m : messages) total = base::saturating_add(total, estimate_message_tokens(m));
  return total;
}

base::Result<uint64_t> serialized_len(const std::vector<llm::Message>& messages) {
  try {
    // An exception thrown while a value is counted becomes an error result here, so it does not
    // leave the function.
    return array_len(messages, message_len);
  } catch (const std::exception& e) {
    return base::fail(std::string("counting message bytes: ") + e.what());
  }
}

// Compares bytes, not tokens, and so runs no tokenizer. With a window of 1000 it answers true from
// 601 bytes on, and true as well when the bytes cannot be counted.
bool may_reach_clear_trigger(const std::vector<llm::Message>& messages, std::string_view overhead_text,
                             uint64_t context_window) {
  const uint64_t bytes = base::saturating_add(bytes_or_max(messages), overhead_text.size());
  return bytes > percent_of(context_window, 60);
}

bool request_exceeds(const std::vector<llm::Message>& messages, std::string_view overhead_text, uint64_t limit) {
  const uint64_t bytes = base::saturating_add(bytes_or_max(messages), overhead_text.size());
  // A request whose byte count is within the limit is settled here; only a larger one pays for the
  // token estimate, which then decides.
  if (bytes <= limit) return false;
  return base::saturating_add(estimate_messages_tokens(messages), text_tokens(overhead_text)) > limit;
}

namespace {

// The two kinds of cleared set: a plain one the caller locks, and the
// session-wide one that locks itself.
bool set_empty(const ClearedSet& s) { return s.empty(); }
bool set_contains(const ClearedSet& s, std::string_view id) { return s.contains(id); }
void set_insert(ClearedSet& s, std::string id) { s.insert(std::move(id)); }
// The session-wide set is taken by const reference even for inserts. These overloads let the
// templates below work with either kind.
bool set_empty(const llm::ClearedToolCalls& s) { return s.size() == 0; }
bool set_contains(const llm::ClearedToolCalls& s, std::string_view id) { return s.contains(id); }
void set_insert(const llm::ClearedToolCalls& s, std::string id) { s.insert(std::move(id)); }

// Replaces results in two groups: those already in the set, whatever their age, and, with a
// budget, old ones newly chosen and added to the set. Without a budget only the first group is
// touched.
template <class Set>
void clear_pass_over(std::vector<llm::Message>& messages, Set& cleared, std::optional<ClearBudget> budget) {
  // A window of zero gives no usable thresholds, so it is handled as if no budget had been passed.
  if (budget && budget->context_window == 0) budget.reset();
  uint64_t total = 0;
  uint64_t t60 = 0, t40 = 0, t10 = 0;
  if (budget) {
    const uint64_t window = budget->context_window;
    t60 = percent_of(window, 60);
    t40 = percent_of(window, 40);
    t10 = percent_of(window, 10);
    total = base::saturating_add(budget->overhead, estimate_messages_tokens(messages));
    // Being under 60% is not enough to stop when ids are in the set: their results are back in
    // full in a freshly built list and must be replaced again.
    if (set_empty(cleared) && total <= t60) return;
  } else if (set_empty(cleared)) {
    return;
  }

  std::map<std::string_view, const llm::ToolCallPart*> calls;
  for (const auto& m : messages) {
    if (const auto* a = std::get_if<llm::AssistantMessage>(&m)) {
      for (const auto& part : a->content) {
        // If a call id occurs twice, the later call wins. The keys are views into the messages, so
        // no ids are copied.
        if (const auto* call = std::get_if<llm::ToolCallPart>(&part)) calls.insert_or_assign(call->id, call);
      }
    }
  }

  struct Positioned {
    Candidate candidate;
    size_t position = 0;
  };
  std::vector<Positioned> candidates;
  size_t results = 0;
  for (size_t mi = 0; mi < messages.size(); ++mi) {
    const auto* u = std::get_if<llm::UserMessage>(&messages[mi]);
    if (u == nullptr) continue;
    for (size_t pi = 0; pi < u->content.size(); ++pi) {
      const auto* r = std::get_if<llm::ToolResultPart>(&u->content[pi]);
      if (r == nullptr) continue;
      // Counts every tool result, including those that cannot be cleared, because the newest
      // results to keep are picked by position among all of them.
      const size_t position = results++;
      auto it = calls.find(r->call_id);
      // Skips results without a known call, results of tools that may not be cleared and results
      // that are placeholders already.
      if (it == calls.end() || !is_clearable(it->second->name) || already_cleared(*r)) continue;
      Candidate c;
      c.placeholder = placeholder_for(it->second->name, *it->second);
      c.call_id = r->call_id;
      c.message_index = mi;
      c.part_index = pi;
      const uint64_t result = tool_result_tokens(r->content);
      const uint64_t placeholder = text_tokens(c.placeholder);
      c.saved_tokens = result > placeholder ? result - placeholder : 0;
      candidates.push_back({std::move(c), position});
    }
  }
  // `calls` points into `messages`; nothing below may look at it once parts change.
  calls.clear();

  // Results at positions below k are old enough to clear. With kNewestKept + 2 results k is 2, so
  // only the first two qualify; with fewer than kNewestKept it is 0 and none do.
  const size_t k = results > kNewestKept ? results - kNewestKept : 0;
  std::vector<Candidate> apply;
  std::vector<Candidate> eligible;
  uint64_t reapplied = 0;
  for (auto& [c, position] : candidates) {
    // Tested before the age, so a result that was cleared once stays cleared even if it now counts
    // among the newest.
    if (set_contains(cleared, c.call_id)) {
      reapplied = base::saturating_add(reapplied, c.saved_tokens);
      apply.push_back(std::move(c));
    } else if (position < k) {
      eligible.push_back(std::move(c));
    }
  }
  // The estimate once the known ids are replaced. New results are chosen against this figure,
  // since those savings are certain already.
  const uint64_t remaining = total > reapplied ? total - reapplied : 0;

  if (budget && remaining > t60) {
    uint64_t sum = 0;
    size_t taken = 0;
    for (const Candidate& c : eligible) {
      // Takes the oldest first until the estimate is at or below 40%. With a window of 1000, 700
      // tokens remaining and savings of 150 and 200, it goes from 700 to 550 to 350 and stops
      // after two. The min keeps the subtraction from going below zero.
      if (remaining - std::min(remaining, sum) <= t40) break;
      sum = base::saturating_add(sum, c.saved_tokens);
      ++taken;
    }
    // Clearing that frees less than 10% of the window is not done at all: with a window of 1000, a
    // total saving of 80 leaves the messages and the set as they are.
    if (sum >= t10 && taken > 0) {
      kLog.debug("clearing old tool results", {{"cleared", taken},
                                               {"freed_tokens", sum},
                                               {"before_tokens", remaining},
                                               {"context_window", budget->context_window}});
      for (size_t i = 0; i < taken; ++i) {
        // The id goes into the set before the candidate is moved away; after the move its call_id
        // could no longer be relied on.
        set_insert(cleared, eligible[i].call_id);
        apply.push_back(std::move(eligible[i]));
      }
    }
  }

  for (Candidate& c : apply) {
    auto* u = std::get_if<llm::UserMessage>(&messages[c.message_index]);
    if (u == nullptr || c.part_index >= u->content.size()) continue;
    auto* r = std::get_if<llm::ToolResultPart>(&u->content[c.part_index]);
    if (r == nullptr) continue;
    // The whole content goes, images and JSON included, while call_id stays, so the result still
    // belongs to its call.
    r->content.clear();
    r->content.push_back(llm::TextPart{std::move(c.placeholder)});
  }
}

template <class Set>
void clear_request_over(std::vector<llm::Message>& messages, std::string_view overhead_text, uint64_t context_window,
                        Set& cleared) {
  // The shortcut by bytes is allowed only while the set is empty, because known ids need replacing
  // at any size. If the bytes cannot be counted, the full pass decides.
  if (set_empty(cleared)) {
    if (auto len = serialized_len(messages)) {
      if (base::saturating_add(*len, overhead_text.size()) <= percent_of(context_window, 60)) {
        return;
      }
    }
  }
  clear_pass_over(messages, cleared, ClearBudget{context_window, text_tokens(overhead_text)});
}

}  // namespace

void clear_pass(std::vector<llm::Message>& messages, ClearedSet& cleared, std::optional<ClearBudget> budget) {
  clear_pass_over(messages, cleared, budget);
}

void clear_pass(std::vector<llm::Message>& messages, const llm::ClearedToolCalls& cleared,
                std::optional<ClearBudget> budget) {
  clear_pass_over(messages, cleared, budget);
}

void clear_request_tool_results(std::vector<llm::Message>& messages, std::string_view overhead_text,
                                uint64_t context_window, ClearedSet& cleared) {
  clear_request_over(messages, overhead_text, context_window, cleared);
}

void clear_request_tool_results(std::vector<llm::Message>& messages, std::string_view overhead_text,
                                uint64_t context_window, const llm::ClearedToolCalls& cleared) {
  clear_request_over(messages, overhead_text, context_window, cleared);
}

// Takes the tokens measured for a request and subtracts the estimate of its messages; what is left
// is the part the messages do not explain. A measurement of 0 means there is none, while 0 as a
// result means that the estimate was at least as large.
std::optional<uint64_t> measured_overhead_tokens(uint64_t measured_input_tokens,
                                                 const std::vector<llm::Message>& messages, const ClearedSet& cleared) {
  if (measured_input_tokens == 0) return std::nullopt;
  // Leaves out the last message. The test for an empty list is needed because end() - 1 is not
  // allowed there.
  std::vector<llm::Message> copy(messages.begin(), messages.empty() ? messages.end() : messages.end() - 1);
  ClearedSet set = cleared;
  // Without a budget only the ids already in the set are replaced, so no new ones are chosen here.
  // It works on copies, and the caller's messages and set stay unchanged.
  clear_pass(copy, set, std::nullopt);
  const uint64_t estimate = estimate_messages_tokens(copy);
  return measured_input_tokens > estimate ? measured_input_tokens - estimate : 0;
}

uint64_t summary_token_count(const session::Session& session) {
  auto summary = session.compacted_context();
  if (!summary || summary->empty()) return 0;
  return session::Session::estimate_tokens(*summary);
}

// Estimates the transcript as it would look after clearing. The messages and the session's set are
// copied, so ids chosen here are not recorded in the session.
uint64_t estimate_transcript_tokens(const session::Session& session, const std::vector<llm::Message>& messages) {
  const uint64_t summary = summary_token_count(session);
  std::vector<llm::Message> copy = messages;
  ClearedSet set = session.cleared_tool_calls.with([](const ClearedSet& s) { return s; });
  // The summary counts as overhead when the thresholds are checked. The pass does not return that
  // sum, so the summary is added again to the estimate below.
  clear_pass(copy, set, ClearBudget{session.clear_budget, summary});
  return base::saturating_add(summary, estimate_messages_tokens(copy));
}

}  // namespace agent::history
