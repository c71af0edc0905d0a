/*
 * Tracks whether successive requests keep the same beginning, and holds a set of tool call ids. A
 * request is reduced to a list of hashes, which observe compares with the stored list and then
 * stores in its place. Both classes reach their state through a shared_ptr, which is why const
 * methods can change it.
 */
#include "llm/prefix_probe.h"

#include <cstring>

#include "base/siphash.h"
#include "llm/message.h"
#include "telemetry/log.h"

namespace llm {
namespace {

const telemetry::Logger log{"agent::tool_media::vision_model"};

// Strict mode makes dump throw on invalid UTF-8 instead of replacing the bytes; the catch turns
// that into empty text, so hashing still goes on.
std::string compact_or_empty(const base::Json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return {};
  }
}

// SipHash-1-3 of written JSON followed by the byte 0xFF.
uint64_t hash_written(std::string bytes) {
  // This byte cannot occur in valid UTF-8, so the end mark is never mistaken for content.
  bytes.push_back(static_cast<char>(0xff));
  return base::siphash13(bytes);
}

}  // namespace

PrefixProbe::PrefixProbe() : state_(std::make_shared<State>()) {}

uint64_t PrefixProbe::hash_json(const base::Json& value) { return hash_written(compact_or_empty(value)); }

std::vector<uint64_t> PrefixProbe::fingerprint(const CompletionRequest& request) {
  std::vector<uint64_t> out;
  out.reserve(request.messages.size() + 1);
  // The definitions' texts were written once; joined, they are the list's.
  out.push_back(hash_written(strict_tools_text(request.tools)));
  for (const Message& m : request.messages) out.push_back(hash_json(to_json(m)));
  return out;
}

void PrefixProbe::observe(const CompletionRequest& request) const {
  std::vector<uint64_t> next = fingerprint(request);
  std::lock_guard lock(state_->mu);
  std::vector<uint64_t>& last = state_->last;
  // Empty only before the first call, because a fingerprint has at least the tools entry.
  if (!last.empty()) {
    const std::size_t common = std::min(last.size(), next.size());
    std::size_t at = 0;
    while (at < common && last[at] == next[at]) ++at;
    // A shortened request is not an extension even if all its entries match: with 4 old and 3 new
    // entries, `at` ends at 3 and message 2, the first one dropped, is reported.
    if (at == common && last.size() <= next.size()) {
      log.debug("request extends the previous one", {{"appended", static_cast<uint64_t>(next.size() - last.size())}});
    } else {
      // Entry 0 is the tools, so entry 2 is message 1.
      const std::string diverged = at == 0 ? std::string("tools") : "message " + std::to_string(at - 1);
      log.info("prompt prefix changed since the previous request (cache miss from here)",
               {{"diverged_at", diverged},
                {"previous_len", static_cast<uint64_t>(last.size())},
                {"request_len", static_cast<uint64_t>(next.size())}});
    }
  }
  last = std::move(next);
}

ClearedToolCalls::ClearedToolCalls() : state_(std::make_shared<State>()) {}

bool ClearedToolCalls::contains(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  return state_->ids.contains(id);
}

// The mutex is not recursive: never call this, contains or size from inside a `with` callback on
// the same state.
void ClearedToolCalls::insert(std::string id) const {
  std::lock_guard lock(state_->mu);
  state_->ids.insert(std::move(id));
}

std::size_t ClearedToolCalls::size() const {
  std::lock_guard lock(state_->mu);
  return state_->ids.size();
}

}  // namespace llm
