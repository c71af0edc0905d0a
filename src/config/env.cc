/*
 * Turns environment variables into typed process settings: durations in seconds, on/off flags and
 * a directory path. Each public getter reads a file-local cached setting, whose lambda names the
 * variable and its default and calls one of the parsers. Text that a parser cannot use is logged
 * and replaced by the default, so a bad value never reaches the caller as an error. Settings enter
 * a mutex-guarded registry as they are constructed, which lets the tests reset them all at once.
 */
#include "config/env.h"

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/utf8.h"
#include "telemetry/log.h"

namespace config::env {
namespace {

const telemetry::Logger log{"agent::config::env"};

constexpr std::string_view kUnusable = "ignoring unusable env value, using default";

// Accepts decimal digits after at most one "+"; an empty text, a lone "+", a "-" or inner white
// space gives none.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits (UINT64_MAX), while a 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct Registry {
  std::mutex mu;
  std::vector<CachedSettingBase*> settings;
};

Registry& registry() {
  // Never deleted, so settings destroyed at process exit can still lock it and remove themselves.
  static auto* const r = new Registry();  // settings register during static initialisation
  return *r;
}

}  // namespace

CachedSettingBase::CachedSettingBase() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.settings.push_back(this);
}

CachedSettingBase::~CachedSettingBase() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.settings, this);
}

Duration secs(std::string_view name, uint64_t default_secs) {
  const auto raw = base::utf8_env(name);
  if (!raw) return base::saturating_seconds(default_secs);
  const auto value = parse_u64(base::trim(*raw));
  // Zero counts as unusable too: "0" gives the default, not a zero or unlimited timeout.
  if (!value || *value == 0) {
    log.warn(kUnusable, {{"env", name}, {"value", *raw}, {"default_secs", default_secs}});
    return base::saturating_seconds(default_secs);
  }
  return base::saturating_seconds(*value);
}

bool flag(std::string_view name, bool default_value) {
  const auto raw = base::utf8_env(name);
  if (!raw) return default_value;
  const std::string word = base::to_lower_ascii(base::trim(*raw));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  log.warn(kUnusable, {{"env", name}, {"value", *raw}, {"default", default_value}});
  return default_value;
}

std::filesystem::path skills_dir_from_env(std::string_view name, const std::filesystem::path& default_path) {
  // The value is taken as it stands, neither trimmed nor checked to exist.
  if (const auto raw = base::utf8_env(name)) return std::filesystem::path(*raw);
  return default_path;
}

namespace {

CachedSetting<std::filesystem::path> g_static_skills_dir{
    [] { return skills_dir_from_env("STATIC_SKILLS_DIR", "/app/skills"); }};
CachedSetting<Duration> g_stream_idle_timeout{[] { return secs("STREAM_IDLE_TIMEOUT_SECS", 1800); }};
CachedSetting<Duration> g_bash_default_timeout{[] { return secs("BASH_DEFAULT_TIMEOUT_SECS", 60); }};
CachedSetting<Duration> g_tool_call_wait_timeout{[] { return secs("TOOL_CALL_WAIT_TIMEOUT_SECS", 86400); }};
CachedSetting<Duration> g_mcp_connection_cache_ttl{[] { return secs("MCP_CONNECTION_CACHE_TTL_SECS", 600); }};
CachedSetting<Duration> g_session_warm_idle_timeout{[] { return secs("SESSION_WARM_IDLE_TIMEOUT_SECS", 600); }};
// The inner flag is the outer one's default, so NIVRA_CANVAS_ENABLED=off wins over
// NIVRA_ARTIFACTS_ENABLED=on. Being an argument, it is read first either way, and may warn even
// when the outer one decides.
CachedSetting<bool> g_canvas_enabled{
    [] { return flag("NIVRA_CANVAS_ENABLED", flag("NIVRA_ARTIFACTS_ENABLED", true)); }};
CachedSetting<bool> g_prompt_cache_routing{[] { return flag("NIVRA_PROMPT_CACHE_ROUTING", true); }};

}  // namespace

std::filesystem::path static_skills_dir() { return g_static_skills_dir.get(); }
Duration stream_idle_timeout() { return g_stream_idle_timeout.get(); }
Duration bash_default_timeout() { return g_bash_default_timeout.get(); }
Duration tool_call_wait_timeout() { return g_tool_call_wait_timeout.get(); }
Duration mcp_connection_cache_ttl() { return g_mcp_connection_cache_ttl.get(); }
Duration session_warm_idle_timeout() { return g_session_warm_idle_timeout.get(); }
bool canvas_enabled() { return g_canvas_enabled.get(); }
bool prompt_cache_routing() { return g_prompt_cache_routing.get(); }

namespace testing {

void reset_caches() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Runs under the registry lock, which is not recursive: a reset() that created or destroyed a
  // setting would deadlock.
  for (CachedSettingBase* s : r.settings) s->reset();
}

}  // namespace testing
}  // namespace config::env
