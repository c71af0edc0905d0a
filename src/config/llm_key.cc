#include "config/llm_key.h"

#include <array>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/secrets.h"
#include "base/utf8.h"
#include "error_public/error_public.h"
#include "telemetry/log.h"
#include "telemetry/stdout_writer.h"

namespace config::llm_key {
namespace {

const telemetry::Logger log{"agent::config::llm_key"};

constexpr std::string_view kExpiredNotice = R"({"type":"llm_key_expired"})";

// Tried in this order on the ASCII-lower-cased text.
constexpr std::array<std::string_view, 6> kRejectionNeedles = {
    "unauthorized", "invalid api key", "authentication_error", "authentication error", "expired key", "expiredkeyerror",
};

// The placeholder is no credential, and a word that must not be blanked out.
void note_key(std::string_view key) {
  if (key != kPlaceholderKey) base::register_secret(key);
}

std::string initial_key() {
  if (auto key = base::utf8_env("LITELLM_API_KEY")) return std::move(*key);
  if (auto key = base::utf8_env("OPENAI_API_KEY")) return std::move(*key);
  if (auto key = base::utf8_env(std::string(kFallbackKeyVariable).c_str())) return std::move(*key);
  return std::string(kPlaceholderKey);
}

}  // namespace

bool is_key_rejection(std::string_view error_text) {
  const std::string lowered = base::to_lower_ascii(error_text);
  for (std::string_view needle : kRejectionNeedles) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return error_public::has_status(lowered, "401");
}

State::State(NoticeWriter notice) : notice_(std::move(notice)), key_(initial_key()) {
  note_key(key_);
  if (auto fallback = base::utf8_env(std::string(kFallbackKeyVariable).c_str())) note_key(*fallback);
  if (!notice_) notice_ = [](std::string_view line) { telemetry::write_stdout_line(line); };
}

base::Result<uint64_t> State::set(std::string_view key) {
  const std::string_view trimmed = base::trim(key);
  if (trimmed.empty()) return base::fail("empty llm key");
  note_key(trimmed);
  std::unique_lock lock(mu_);
  key_ = std::string(trimmed);
  // Raised under the lock so a snapshot never pairs the new key with the old
  // generation.
  return generation_.fetch_add(1) + 1;
}

std::string State::current() const {
  std::shared_lock lock(mu_);
  return key_;
}

Snapshot State::snapshot() const {
  std::shared_lock lock(mu_);
  return Snapshot{key_, generation_.load()};
}

bool State::report_rejection(std::string_view error_text, std::optional<uint64_t> key_generation) {
  if (!is_key_rejection(error_text)) return false;
  const uint64_t generation = generation_.load();
  if (key_generation && *key_generation != generation) {
    // The host has set a newer key since the request was made; that key has
    // not been rejected, so its one report stays available.
    log.debug("stale llm key rejection ignored",
              {{"rejected_generation", *key_generation}, {"generation", generation}});
    return false;
  }
  if (last_reported_.exchange(generation) == generation) return false;
  log.warn("llm key rejected, requesting refresh from host", {{"generation", generation}});
  notice_(kExpiredNotice);
  return true;
}

State& process_state() {
  static State state;
  return state;
}

base::Result<uint64_t> set(std::string_view key) { return process_state().set(key); }
std::string current() { return process_state().current(); }
Snapshot snapshot() { return process_state().snapshot(); }
void report_rejection(std::string_view error_text, std::optional<uint64_t> key_generation) {
  process_state().report_rejection(error_text, key_generation);
}

}  // namespace config::llm_key
