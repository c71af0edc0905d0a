// Test-only: JSON nested `depth` levels deep, for the nesting bound's tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace llm::testing {

// `depth` arrays ("[[...]]") or objects ({"a":{"a":...}}) around `leaf`.
inline std::string nested_json(std::size_t depth, bool objects, std::string_view leaf = "0") {
  std::string out;
  out.reserve(depth * 6 + leaf.size());
  for (std::size_t i = 0; i < depth; ++i) out += objects ? R"({"a":)" : "[";
  out += leaf;
  out.append(depth, objects ? '}' : ']');
  return out;
}

}  // namespace llm::testing
