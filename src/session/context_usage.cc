/*
 * Keeps a running pair of token counts and converts it to and from JSON. Reading parses the text
 * strictly first, then picks the two counts out of whichever accepted shape it finds. A value is
 * built only once both counts have passed the same integer check, so a failed read gives an error
 * and no half-filled result.
 */
#include "session/context_usage.h"

#include <optional>

#include "base/json.h"
#include "base/saturating.h"

namespace session {
namespace {

std::optional<uint64_t> count_of(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // A non-negative count may also be held as a signed integer. The sign is tested before the cast
  // because -1 would otherwise turn into 18446744073709551615.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

}  // namespace

void ContextUsage::add(uint64_t input, uint64_t output) {
  input_tokens = base::saturating_add(input_tokens, input);
  output_tokens = base::saturating_add(output_tokens, output);
}

std::string ContextUsage::to_json() const {
  base::Json out = base::Json::object();
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  return base::to_compact(out);
}

base::Result<ContextUsage> ContextUsage::from_json(std::string_view text) {
  // Strict: a repeated key is refused by the reader itself.
  TRY_ASSIGN(auto parsed, base::parse_strict(text), "reading context usage");
  const base::Json& value = parsed;
  std::optional<uint64_t> input;
  std::optional<uint64_t> output;
  if (value.is_array()) {
    if (value.size() != 2) return base::fail("context usage array needs exactly two counts");
    input = count_of(value[0]);
    output = count_of(value[1]);
  } else if (value.is_object()) {
    if (auto it = value.find("input_tokens"); it != value.end()) input = count_of(*it);
    if (auto it = value.find("output_tokens"); it != value.end()) output = count_of(*it);
    // A malformed count leaves its optional empty just as a missing key does, so presence is asked
    // of the object itself to give the two cases different errors.
    if (!value.contains("input_tokens") || !value.contains("output_tokens")) {
      return base::fail("context usage needs input_tokens and output_tokens");
    }
  } else {
    return base::fail("context usage is neither an object nor an array");
  }
  if (!input || !output) return base::fail("context usage counts must be non-negative 64-bit integers");
  return ContextUsage{*input, *output};
}

}  // namespace session
