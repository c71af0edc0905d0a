// The model key: the credential sent to the model endpoint with every model
// request. One process-wide value with a generation: it starts from the
// environment, the host replaces it with `set_llm_key`, completion clients
// read it when they are built, and whoever sees the endpoint reject a key
// reports the error text, which asks the host for a new key at most once per
// generation ({"type":"llm_key_expired"} on standard output).
//
// Safe from any thread: the key sits behind a reader-writer lock held only
// for a copy; generations are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config::llm_key {

// The key's value when neither LITELLM_API_KEY nor OPENAI_API_KEY is set:
// LLM_FALLBACK_API_KEY when set and UTF-8, else this placeholder (a local
// proxy without authentication takes any key).
inline constexpr std::string_view kFallbackKeyVariable = "LLM_FALLBACK_API_KEY";
inline constexpr std::string_view kPlaceholderKey = "no-key-needed";

// A key together with the generation it belongs to.
struct Snapshot {
  std::string key;
  uint64_t generation = 0;
};

// The state behind the process-wide functions; tests make their own.
class State {
 public:
  // Writes one notice line to standard output (whole, under the output lock).
  using NoticeWriter = std::function<void(std::string_view line)>;

  // The initial key: LITELLM_API_KEY, else OPENAI_API_KEY (each used as set,
  // even empty, when valid UTF-8), else the fallback above.
  explicit State(NoticeWriter notice = {});
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Stores the trimmed key and returns the new generation (1 for the first
  // set); a blank key fails with "empty llm key" and changes nothing.
  base::Result<uint64_t> set(std::string_view key);
  std::string current() const;
  Snapshot snapshot() const;
  uint64_t generation() const { return generation_.load(); }

  // Reports `error_text` when it shows a rejected key. `key_generation` is
  // the generation of the key the failing request carried: a rejection of an
  // older key than the current one is stale and reports nothing. Without it
  // the rejection counts against the current generation. True when the
  // notice was written.
  bool report_rejection(std::string_view error_text, std::optional<uint64_t> key_generation = std::nullopt);

 private:
  NoticeWriter notice_;
  mutable std::shared_mutex mu_;
  std::string key_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> last_reported_{UINT64_MAX};
};

// Whether the text shows the model endpoint rejecting the key: one of the
// rejection wordings (ASCII case ignored) or the HTTP status 401.
bool is_key_rejection(std::string_view error_text);

// The process-wide state, created on first use of any function below.
State& process_state();
base::Result<uint64_t> set(std::string_view key);
std::string current();
Snapshot snapshot();
void report_rejection(std::string_view error_text, std::optional<uint64_t> key_generation = std::nullopt);

}  // namespace config::llm_key
