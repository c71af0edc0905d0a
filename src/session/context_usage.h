// ContextUsage: a session's cumulative input and output token counts, and
// their JSON form as stored with the session by the workspace manager.
// Plain value; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace session {

struct ContextUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;

  // Adds a run's counts, saturating at the largest 64-bit value.
  void add(uint64_t input, uint64_t output);

  // {"input_tokens":N,"output_tokens":M}, compact, keys in this order.
  std::string to_json() const;

  // Reads an object holding both keys exactly once (any order, other keys
  // skipped) or a two-element array [input, output]. Each count must be a
  // non-negative integer that fits 64 bits; anything else is an error.
  static base::Result<ContextUsage> from_json(std::string_view text);

  bool operator==(const ContextUsage&) const = default;
};

}  // namespace session
