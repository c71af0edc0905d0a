#include "llm/key_source.h"

#include <cstdlib>
#include <mutex>

#include "base/utf8.h"

namespace llm {
namespace {

std::mutex& source_mutex() {
  static std::mutex mu;
  return mu;
}

KeySource& installed() {
  static KeySource source;
  return source;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

void set_key_source(KeySource source) {
  std::lock_guard lock(source_mutex());
  installed() = std::move(source);
}

std::optional<std::string> current_key() {
  KeySource source;
  {
    std::lock_guard lock(source_mutex());
    source = installed();
  }
  return source ? source() : key_from_environment();
}

std::optional<std::string> key_from_environment() {
  if (auto key = env_text("LITELLM_API_KEY")) return key;
  return env_text("OPENAI_API_KEY");
}

}  // namespace llm
