// Token counts with the o200k_base encoding, as the model endpoint counts
// them: every context-budget check, session append and compaction decision
// uses count_tokens. Special-token texts such as "<|endoftext|>" count as
// ordinary text; invalid UTF-8 counts as if repaired to U+FFFD.
// Safe from any thread at once: the vocabulary is built once on first use
// and never changes, and the hot path takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tokenizer {

// The number of o200k_base tokens of the text (0 for an empty text).
size_t count_tokens(std::string_view text);

// The o200k_base token ids of the text, in order.
std::vector<uint32_t> encode(std::string_view text);

}  // namespace tokenizer
