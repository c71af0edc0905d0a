// How deep a JSON text nests, read before any tree is built: writing,
// copying or comparing a parsed tree recurses once per level, so readers of
// outside text refuse one nested past their limit first.
//
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The deepest nesting of arrays and objects in a JSON text (0 for a scalar),
// counted in one pass without recursion; brackets inside strings do not
// count. For text that is not JSON the count is of its brackets all the
// same. Counting stops once past `limit`: the answer is then limit + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

}  // namespace base
