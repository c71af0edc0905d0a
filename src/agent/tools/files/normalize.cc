/*
 * Turns text into a form where differences in white space vanish, keeping for each output byte the
 * input offset it came from, and scores how alike two strings are. Normalising splits the text
 * into byte ranges first and then rewrites each range, growing text and offsets in step. The
 * similarity works on code points and gives up as soon as the wanted minimum is out of reach.
 */
#include "agent/tools/files/normalize.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"

namespace agent::tools::files::normalize {
namespace {

constexpr int kTabWidth = 4;

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out.push_back(base::decode_utf8(text, pos));
  return out;
}

}  // namespace

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    size_t end = nl;
    // Only a carriage return before a line feed is cut here; "a\r\nb" gives [0, 1) and [3, 4).
    if (!last && end > pos && text[end - 1] == '\r') --end;
    lines.push_back({pos, end});
    pos = nl + 1;
  }
  return lines;
}

// "\tx \r\n\n\ny" becomes four spaces, "x\n\ny\n", with offsets 0 0 0 0 1 3 5 7 8 8.
Normalized normalize_with_offsets(std::string_view text) {
  Normalized out;
  out.text.reserve(text.size() + 1);
  out.offsets.reserve(text.size() + 2);
  std::vector<Line> lines = lines_of(text);
  // A carriage return that ends the text goes with the last line's break.
  if (!lines.empty() && text.back() == '\r' && lines.back().end == text.size()) --lines.back().end;
  bool in_blank_run = false;
  for (const Line& line : lines) {
    const std::string_view content = text.substr(line.start, line.end - line.start);
    const std::string_view trimmed = base::trim_end(content);
    if (trimmed.empty()) {
      if (!in_blank_run) {
        out.text += '\n';
        out.offsets.push_back(line.start);
      }
      in_blank_run = true;
      continue;
    }
    in_blank_run = false;
    for (size_t i = 0; i < trimmed.size();) {
      const size_t at = line.start + i;
      if (trimmed[i] == '\t') {
        out.text.append(kTabWidth, ' ');
        out.offsets.insert(out.offsets.end(), kTabWidth, at);
        ++i;
        continue;
      }
      size_t next = i;
      base::decode_utf8(trimmed, next);
      // Every byte of a character maps to its first byte, so no offset points inside a sequence.
      for (; i < next; ++i) {
        out.text += trimmed[i];
        out.offsets.push_back(at);
      }
    }
    out.text += '\n';
    // Maps to the end of the line, past the trimmed blanks, not to the last kept character.
    out.offsets.push_back(line.end);
  }
  out.offsets.push_back(text.size());
  return out;
}

std::optional<double> levenshtein_similarity_at_least(const std::u32string& a, const std::u32string& b,
                                                      double minimum) {
  const size_t n = a.size();
  const size_t m = b.size();
  const size_t longer = std::max(n, m);
  if (longer == 0) return 1.0;
  // The most edits that still reach the minimum: with 0.75 and 8 characters, k is 2.
  const double budget = std::floor((1.0 - minimum) * static_cast<double>(longer));
  const size_t k = budget <= 0 ? 0 : static_cast<size_t>(budget);
  // The distance is at least the difference in length.
  if ((n > m ? n - m : m - n) > k) return std::nullopt;
  const size_t out_of_band = k + 1;
  std::vector<size_t> prev(m + 1, out_of_band);
  std::vector<size_t> cur(m + 1, out_of_band);
  for (size_t j = 0; j <= std::min(m, k); ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    const size_t lo = i > k ? i - k : 1;
    const size_t hi = std::min(m, i + k);
    // The buffers are reused, so the cell left of the band must be overwritten: with i while
    // column 0 is within k, otherwise with a value over budget.
    cur[lo - 1] = (lo == 1 && i <= k) ? i : out_of_band;
    size_t row_min = cur[lo - 1];
    for (size_t j = lo; j <= hi; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t v = prev[j - 1] + cost;
      v = std::min(v, prev[j] + 1);
      v = std::min(v, cur[j - 1] + 1);
      v = std::min(v, out_of_band);
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (hi + 1 <= m) cur[hi + 1] = out_of_band;
    // Later rows cannot fall below this row's minimum, so the budget is already spent.
    if (row_min > k) return std::nullopt;
    std::swap(prev, cur);
  }
  // The swap left the last row in prev; with an empty a it is still row 0.
  const size_t d = prev[m];
  if (d > k) return std::nullopt;
  return 1.0 - static_cast<double>(d) / static_cast<double>(longer);
}

std::optional<double> levenshtein_similarity_at_least(std::string_view a, std::string_view b, double minimum) {
  return levenshtein_similarity_at_least(code_points(a), code_points(b), minimum);
}

}  // namespace agent::tools::files::normalize
