// Where the model key comes from when a completions client is built. The
// process-wide key state, which the host can replace, installs itself here;
// until then the key is read from the environment.
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace llm {

// The current key, or nothing when there is none.
using KeySource = std::function<std::optional<std::string>()>;

// Replaces the process-wide source; an empty function restores the default.
void set_key_source(KeySource source);

// A key together with the generation of the key state it was read from.
struct KeyReading {
  std::optional<std::string> key;
  std::optional<uint64_t> generation;
};
using KeyReadingSource = std::function<KeyReading()>;

// Replaces the process-wide source with one that also knows the key's
// generation (read with the key, in one step); it wins over set_key_source.
// An empty function removes it.
void set_key_reading_source(KeyReadingSource source);

// The key and its generation from the installed reading source; without
// one, current_key() and no generation.
KeyReading current_key_reading();

// The key of the installed source (by default key_from_environment()).
std::optional<std::string> current_key();

// LITELLM_API_KEY when it is set and valid UTF-8, else OPENAI_API_KEY by the
// same rule, else nothing. A set but empty variable counts as set.
std::optional<std::string> key_from_environment();

}  // namespace llm
