/*
 * Shrinks a tool's output to a byte limit while keeping it useful as JSON for as long as possible.
 * compact_tool_text tries ever harsher steps on the parsed object: cut the long text member,
 * shorten the notes, drop elements of the largest array, and then either reduce a window state to
 * a few members or cut the written text. After the earlier steps it writes the object out again to
 * see whether it fits, so the order of the steps decides what is lost first. Text that is not a
 * JSON object is cut directly.
 */
#include "agent/history/tool_text.h"

#include <array>
#include <optional>
#include <vector>

#include "base/tool_output.h"
#include "base/utf8.h"
#include "llm/tool_arguments.h"

namespace agent::history {
namespace {

constexpr std::string_view kTreeMarker = "\n\xE2\x80\xA6[tree truncated; use structured elements / screenshot]";
constexpr std::string_view kElementsHeader = "--- structured elements";
constexpr std::string_view kElementsReplacement =
    "--- structured elements --- [omitted from history; re-snapshot if needed]";
constexpr std::string_view kSummaryNote =
    "Prior window-state detail dropped to save context. Re-call get_window_state if you need the tree again.";
constexpr std::array<std::string_view, 5> kMediaKeys = {"window_id", "nivra_notes", "element_count", "snapshot_id",
                                                        "image_attached"};
constexpr std::array<std::string_view, 10> kSummaryKeys = {
    "success", "image_attached", "path", "paths", "pid", "window_id", "snapshot_id", "element_count", "text", "note"};

// Measures the compact form in bytes, the same form that is returned. Each call writes the whole
// object out.
bool fits(const base::Json& object, size_t limit) { return map_to_string(object).size() <= limit; }

// A newline at the end adds no empty last line: "a\r\nb\n" gives "a" and "b". The lines are views
// into the text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool starts_json(std::string_view line) {
  const std::string_view rest = base::trim(line);
  return !rest.empty() && (rest.front() == '{' || rest.front() == '[');
}

// The member array with the most elements, the last in key order on a tie.
std::optional<std::string> largest_array(const base::Json& object) {
  std::optional<std::string> best;
  size_t best_size = 0;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().is_array()) continue;
    // With >= a later array of equal size replaces the earlier one. An object whose arrays are all
    // empty still yields a key, so the caller checks for emptiness.
    if (!best || it.value().size() >= best_size) {
      best = it.key();
      best_size = it.value().size();
    }
  }
  return best;
}

std::string window_state_summary(const base::Json& object, size_t limit) {
  base::Json summary = base::Json::object();
  for (std::string_view key : kSummaryKeys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    summary[std::string(key)] = *it;
  }
  if (auto text = summary.find("text");
      text != summary.end() && text->is_string() && text->get_ref<const std::string&>().size() > kSummaryTextLimit) {
    *text = truncate_chars(text->get_ref<const std::string&>(), kSummaryTextLimit);
  }
  summary["compacted"] = true;
  // Set after the members are copied, so it replaces a "note" taken over from the object.
  summary["note"] = kSummaryNote;
  // The limit wins over the form: if even the summary is too long, it is cut as plain text and may
  // no longer parse.
  return truncate_chars(map_to_string(summary), limit);
}

}  // namespace

std::string compact_notes(std::string_view notes, size_t limit) {
  const auto lines = split_lines(notes);
  std::string joined;
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool header = line.find(kElementsHeader) != std::string_view::npos;
    if (!first) joined += "\n";
    // A flag is needed because an empty first line leaves joined empty, yet still has to be
    // followed by a newline.
    first = false;
    joined += header ? kElementsReplacement : line;
    // Skips the line after the header when it starts like JSON, as that is the element list the
    // replacement says was omitted. Any other line is kept.
    if (header && i + 1 < lines.size() && starts_json(lines[i + 1])) ++i;
  }
  // Notes may take at most half the limit, which leaves room for the other members.
  return truncate_chars(joined, limit / 2);
}

std::string truncate_chars(std::string_view text, size_t limit) {
  return std::string(base::truncate_utf8(text, limit));
}

std::string map_to_string(const base::Json& object) { return base::to_compact(object); }

// The total is passed in because the text may already be a shortened form. An original of 50,000
// bytes under a limit of 30,000 ends with "50000 → 30000 chars". A limit no larger than
// kMarkerReserve keeps none of the text, only the marker.
std::string truncate_json_with_marker(std::string_view text, size_t total, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out = limit > kMarkerReserve ? truncate_chars(text, limit - kMarkerReserve) : std::string();
  out += "\n\xE2\x80\xA6[tool output truncated ";
  out += std::to_string(total);
  out += " \xE2\x86\x92 ";
  out += std::to_string(limit);
  out += " chars]";
  return out;
}

void apply_truncated_array(base::Json& object, std::string_view key, const base::Json& elements, size_t keep,
                           size_t total) {
  keep = std::min(keep, elements.size());
  base::Json kept = base::Json::array();
  for (size_t i = 0; i < keep; ++i) kept.push_back(elements[i]);
  object[std::string(key)] = std::move(kept);
  object["truncated"] = true;
  object["returned"] = keep;
  object["total"] = total;
}

std::string compact_tool_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Nested too deep to write out again (the writer recurses): cut as text.
  auto parsed = llm::parse_bounded(text);
  if (!parsed || !parsed->is_object()) return truncate_json_with_marker(text, text.size(), limit);
  base::Json object = std::move(*parsed);

  // The size check comes first so that a short text gets no marker. The marker is added after the
  // cut, so the member ends up longer than kTreeTextLimit by its length.
  if (auto it = object.find("text");
      it != object.end() && it->is_string() && it->get_ref<const std::string&>().size() > kTreeTextLimit) {
    *it = truncate_chars(it->get_ref<const std::string&>(), kTreeTextLimit) + std::string(kTreeMarker);
    if (fits(object, limit)) return map_to_string(object);
  }

  if (auto it = object.find("nivra_notes"); it != object.end() && it->is_string()) {
    const std::string& notes = it->get_ref<const std::string&>();
    std::string shorter = compact_notes(notes, limit);
    // The replacement line can be longer than the header it stands for, so the new notes are
    // taken, and flagged, only when they are really shorter.
    if (shorter.size() < notes.size()) {
      *it = std::move(shorter);
      object["notes_compacted"] = true;
    }
  }
  // This can succeed with nothing removed, when white space in the original was all that put it
  // over the limit.
  if (fits(object, limit)) return map_to_string(object);

  if (auto key = largest_array(object); key && !object[*key].empty()) {
    // A full copy, because every probe below overwrites the member in the object.
    const base::Json elements = object[*key];
    const size_t n = elements.size();
    std::optional<size_t> found;
    size_t low = 0, high = n;
    // Binary search for the largest number of leading elements that fits. With 10 elements of
    // which 3 fit, it probes 5, 2, 3 and 4 and ends with found at 3.
    while (low <= high) {
      const size_t mid = low + (high - low) / 2;
      apply_truncated_array(object, *key, elements, mid, n);
      if (fits(object, limit)) {
        if (mid == n) break;
        found = mid;
        low = mid + 1;
      } else {
        // Stops before high would wrap around below zero: not even the empty array fits.
        if (mid == 0) break;
        high = mid - 1;
      }
    }
    if (found) {
      // The last probe may have been one that was too large, so the best count is applied again.
      apply_truncated_array(object, *key, elements, *found, n);
      if (fits(object, limit)) return map_to_string(object);
    } else {
      // Puts the full array back, so the steps below start from the object without the marks of a
      // failed search.
      object[*key] = elements;
      for (std::string_view added : {"truncated", "returned", "total"}) base::swap_remove(object, added);
    }
  }

  // One of these keys is enough to treat the object as a window state, which then keeps only the
  // members listed in kSummaryKeys.
  for (std::string_view key : kMediaKeys) {
    if (object.contains(key)) return window_state_summary(object, limit);
  }
  std::string compact = map_to_string(object);
  if (compact.size() <= limit) return compact;
  // Cuts the shortened form but reports the size of the original text.
  return truncate_json_with_marker(compact, text.size(), limit);
}

}  // namespace agent::history
