// Settings read from the environment: three reading rules (whole seconds,
// yes/no switches, a directory) and one cached getter per setting. A getter
// reads its variable at its first call, from whichever thread comes first,
// logs any warning exactly once, and returns that value for the life of the
// process. Safe from any thread; later reads take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace config::env {

using Duration = std::chrono::nanoseconds;

// Whole seconds from `name`: trimmed, an optional leading "+", decimal digits
// that fit 64 bits, not 0. Unset or not UTF-8: the default, silently; any
// other unusable value: the default and the warning "ignoring unusable env
// value, using default" (env, value as set, default_secs). Saturates at
// base::kForever, so the largest u64 is accepted.
Duration secs(std::string_view name, uint64_t default_secs);

// A switch from `name`: trimmed and ASCII lower-cased, "1"/"true"/"yes"/"on"
// or "0"/"false"/"no"/"off". Unset or not UTF-8: the default, silently;
// anything else: the default and the same warning (env, value, default).
bool flag(std::string_view name, bool default_value);

// The variable's value exactly as set (an empty value gives an empty path)
// when set and UTF-8; otherwise the default. Never warns.
std::filesystem::path skills_dir_from_env(std::string_view name, const std::filesystem::path& default_path);

// A process-wide value filled once, by `read`, at the first get(). Declare one
// at namespace scope per setting:
//   CachedSetting<Duration> idle{[] { return secs("X_SECS", 600); }};
// Every instance is registered for testing::reset_caches() while it lives.
class CachedSettingBase {
 public:
  CachedSettingBase();
  virtual ~CachedSettingBase();
  CachedSettingBase(const CachedSettingBase&) = delete;
  CachedSettingBase& operator=(const CachedSettingBase&) = delete;
  virtual void reset() = 0;
};

template <class T>
class CachedSetting final : public CachedSettingBase {
 public:
  using Reader = T (*)();
  explicit CachedSetting(Reader read) : read_(read) {}

  T get() {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(read_());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // Test-only, through testing::reset_caches(); not while getters run.
  void reset() override {
    std::lock_guard lock(mu_);
    ready_.store(false, std::memory_order_release);
    value_.reset();
  }

 private:
  const Reader read_;
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

// The cached settings.
std::filesystem::path static_skills_dir();  // STATIC_SKILLS_DIR, "/app/skills"
Duration stream_idle_timeout();             // STREAM_IDLE_TIMEOUT_SECS, 1800 s
Duration bash_default_timeout();            // BASH_DEFAULT_TIMEOUT_SECS, 60 s
Duration tool_call_wait_timeout();          // TOOL_CALL_WAIT_TIMEOUT_SECS, 86400 s
Duration mcp_connection_cache_ttl();        // MCP_CONNECTION_CACHE_TTL_SECS, 600 s
Duration session_warm_idle_timeout();       // SESSION_WARM_IDLE_TIMEOUT_SECS, 600 s
// NIVRA_CANVAS_ENABLED, defaulting to NIVRA_ARTIFACTS_ENABLED (default true),
// which is read, and can warn, even when NIVRA_CANVAS_ENABLED is set.
bool canvas_enabled();
bool prompt_cache_routing();  // NIVRA_PROMPT_CACHE_ROUTING, true

namespace testing {
// Empties every CachedSetting of the process, so a test can read anew.
void reset_caches();
}  // namespace testing

}  // namespace config::env
