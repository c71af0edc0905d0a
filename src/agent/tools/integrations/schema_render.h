// How an action's JSON schemas are shown to the model: an "Input" list of
// fields with type labels, and a "Returns" block that states the output as a
// TypeScript-like type. Schemas come from outside (the manager, MCP
// servers), so every recursion is capped at kMaxNesting levels and what lies
// deeper renders as unknown.
//
// Pure text work; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace agent::tools::integrations {

inline constexpr size_t kMaxNesting = 64;
// A schema level can take two JSON levels (an object and its anyOf array).
inline constexpr size_t kMaxJsonDepth = 4 * kMaxNesting;

// Appends "\n**Input:** none\n\n" or "\n**Input:**\n\n" and one line per field.
void write_skill_input_section(std::string& out, std::string_view input_schema);
// Appends the Returns block, "**Returns:** none\n\n", or nothing.
void write_skill_returns_section(std::string& out, std::string_view action_name, std::string_view output_schema,
                                 size_t depth_limit, size_t char_cap);

std::string ts_type(const base::Json& schema, size_t depth, size_t depth_limit);
// `schema` may be null: "any".
std::string skill_type_label(const base::Json* schema);
std::string skill_property_description(const base::Json* schema);
std::string action_type_name(std::string_view action_name);

// The schema text parsed, or null when it is empty or not JSON; what nests
// deeper than kMaxJsonDepth is left out.
base::Json parse_schema(std::string_view text);

}  // namespace agent::tools::integrations
