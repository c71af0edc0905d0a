/*
 * Resolves the model key from two replaceable process-wide callbacks, the reading source before
 * the plain one, with the environment as default; one mutex guards both, held only to copy or
 * replace them.
 */
#include "llm/key_source.h"

#include <mutex>

#include "base/env.h"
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

KeyReadingSource& installed_reading() {
  static KeyReadingSource source;
  return source;
}

}  // namespace

void set_key_reading_source(KeyReadingSource source) {
  std::lock_guard lock(source_mutex());
  installed_reading() = std::move(source);
}

KeyReading current_key_reading() {
  KeyReadingSource reading;
  {
    std::lock_guard lock(source_mutex());
    reading = installed_reading();
  }
  // Runs on the copy, after unlocking: the mutex is not recursive, so a source calling back into
  // these functions could otherwise deadlock.
  if (reading) return reading();
  return KeyReading{current_key(), std::nullopt};
}

void set_key_source(KeySource source) {
  std::lock_guard lock(source_mutex());
  installed() = std::move(source);
}

std::optional<std::string> current_key() {
  KeySource source;
  KeyReadingSource reading;
  {
    std::lock_guard lock(source_mutex());
    source = installed();
    reading = installed_reading();
  }
  if (reading) return reading().key;
  // An installed source that returns nothing is final; the environment is not tried.
  return source ? source() : key_from_environment();
}

std::optional<std::string> key_from_environment() {
  if (auto key = base::utf8_env("LITELLM_API_KEY")) return key;
  return base::utf8_env("OPENAI_API_KEY");
}

}  // namespace llm
