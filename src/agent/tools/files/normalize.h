// Whitespace normalisation with an offset table, and a bounded Levenshtein
// similarity: the measures the edit tool's block matching stands on.
//
// Normalising drops trailing white space of each line, expands tabs to four
// spaces, folds runs of blank lines into one and ends every non-blank line
// with a line feed; the table maps each byte of the result (plus one final
// entry) back to a byte offset of the input. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::tools::files::normalize {

struct Normalized {
  std::string text;
  std::vector<size_t> offsets;  // text.size() + 1 entries, non-decreasing
};

Normalized normalize_with_offsets(std::string_view text);

// 1 - distance / longer length (in characters) when that reaches `minimum`.
std::optional<double> levenshtein_similarity_at_least(std::string_view a, std::string_view b, double minimum);
std::optional<double> levenshtein_similarity_at_least(const std::u32string& a, const std::u32string& b, double minimum);

// One line of a text: [start, end) without its line feed or the carriage
// return before it.
struct Line {
  size_t start = 0;
  size_t end = 0;
};
// The lines of a text; a final line feed adds no empty line, and the empty
// text has none.
std::vector<Line> lines_of(std::string_view text);

}  // namespace agent::tools::files::normalize
