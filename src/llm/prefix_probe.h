// The prompt-prefix probe: compares each request sent with the previous one,
// item by item from the start (the tool definitions, then each message), and
// logs whether the new request only extends the previous one or where its
// prefix changed, which is where the provider's prompt cache stops matching.
// Also the set of tool calls whose results were cleared from requests. A
// session owns one of each for all its runs; copies share the state.
//
// Safe from any thread: each state is behind its own lock, held only to
// compare and swap (fingerprints are computed before it is taken).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "llm/request.h"

namespace llm {

class PrefixProbe {
 public:
  PrefixProbe();

  // SipHash-1-3 of the value's compact JSON followed by the byte 0xFF; a
  // value that cannot be written hashes as the empty text.
  static uint64_t hash_json(const base::Json& value);
  // One entry for the tool definitions, then one per message.
  static std::vector<uint64_t> fingerprint(const CompletionRequest& request);

  // Compares with the stored list, logs, and stores the new list.
  void observe(const CompletionRequest& request) const;

  bool same_state(const PrefixProbe& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mu;
    std::vector<uint64_t> last;
  };
  std::shared_ptr<State> state_;
};

// Ids of tool calls whose results were cleared from the requests.
class ClearedToolCalls {
 public:
  ClearedToolCalls();
  bool contains(std::string_view id) const;
  void insert(std::string id) const;
  std::size_t size() const;
  bool same_state(const ClearedToolCalls& other) const { return state_ == other.state_; }

  // Runs `fn(ids)` under the lock, for a pass that reads and extends the
  // set as one step; keep it short and never wait inside.
  template <class F>
  auto with(F&& fn) const {
    std::lock_guard lock(state_->mu);
    return std::forward<F>(fn)(state_->ids);
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::set<std::string, std::less<>> ids;
  };
  std::shared_ptr<State> state_;
};

}  // namespace llm
