/*
 * Edits one text file below a root by SEARCH/REPLACE blocks, all of them or none. The call reads
 * the file on a blocking worker, turns CRLF into LF if the file uses it throughout, parses the
 * blocks and locates each one in that same unedited text. Locating tries an exact match, then a
 * whitespace-normalized one, then a fuzzy comparison of line windows, and refuses text that fits
 * several places. The resulting byte ranges must not overlap and are applied from the end of the
 * file backwards, before a second worker job replaces the file. An error at any step before that
 * job leaves the file untouched.
 */
#include "agent/tools/files/edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "agent/tools/files/normalize.h"
#include "agent/tools/files/paths.h"
#include "agent/tools/frame/blocking.h"
#include "base/error.h"
#include "base/utf8.h"
#include "base/write_file.h"
#include "telemetry/log.h"

namespace agent::tools::files {
namespace {

const telemetry::Logger log{"agent::tools::edit"};

// A window of lines at least this similar to the search text may be edited without an exact match.
constexpr double kAcceptSimilarity = 0.85;
// Another place this close to the best score makes the match ambiguous: with a best of 0.93, a
// separate window at 0.92 is a rival and one at 0.90 is not.
constexpr double kRivalMargin = 0.02;
// Too weak to edit, but good enough to tell the model where the closest text lies.
constexpr double kHintSimilarity = 0.6;
// The hint needs a second pass over all windows, so content with more windows than this gets the
// plain not-found answer.
constexpr size_t kMostHintWindows = 400;
constexpr size_t kPreviewLines = 3;
constexpr size_t kShownLineChars = 100;

// Rounds to a whole number, so 0.996 is shown as 100 even though the match was not exact.
std::string percent(double similarity) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", similarity * 100.0);
  return buf;
}

// The views point into `text`, which must outlive the result.
std::vector<std::string_view> line_texts(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& line : normalize::lines_of(text)) out.push_back(text.substr(line.start, line.end - line.start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Counts matches that do not overlap, so "aa" occurs once in "aaa". An empty needle would keep the
// search loop at one position forever; it is counted instead as one match before each character
// and one at the end, giving 3 for "ab".
size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) {
    size_t chars = 0;
    for (size_t pos = 0; pos < haystack.size();) {
      base::decode_utf8(haystack, pos);
      ++chars;
    }
    return chars + 1;
  }
  size_t count = 0;
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Builds the refusal for an exact text found more than once, with one entry per match, so a line
// holding two matches is listed twice. `search` must not be empty, or the loop would not advance;
// `parse_blocks` guarantees that.
std::string several_matches(std::string_view content, std::string_view search, std::string_view prefix,
                            const std::string& path) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n') starts.push_back(i + 1);
  }
  std::vector<std::string> lines;
  for (size_t pos = content.find(search); pos != std::string_view::npos;
       pos = content.find(search, pos + search.size())) {
    const size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin());
    const size_t line_start = starts[k - 1];
    size_t line_end = content.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = content.size();
    std::string_view text = content.substr(line_start, line_end - line_start);
    size_t cut = 0;
    // Advances by whole characters, so the limit cannot cut a multi-byte sequence in half.
    for (size_t chars = 0; cut < text.size() && chars < kShownLineChars; ++chars) base::decode_utf8(text, cut);
    lines.push_back("  Line " + std::to_string(k) + ": " + std::string(text.substr(0, cut)));
  }
  return std::string(prefix) + "search text matched " + std::to_string(lines.size()) + " times in " + path + ":\n" +
         join(lines, "\n") + "\n\nAdd more surrounding context to the SEARCH block to make it unique.";
}

// Goes over the source text once and does not search what it inserted, which lets "\n" become
// "\r\n" without matching its own output. `from` must not be empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The file as read: its bytes and mode, and where it really lives (the
// directory below the root and the name there), so the rewrite replaces the
// file itself even when the model named it through a link inside the root.
struct EditFile {
  std::string bytes;
  mode_t mode = 0644;
  std::filesystem::path real_dir;  // below the root
  std::string real_name;
  // Empty on success. When it is set, the other fields may be only partly filled and must not be
  // used.
  std::error_code error;
};

EditFile read_edit_file(const std::string& root, const std::filesystem::path& relative) {
  EditFile out;
  auto file = open_tool_file(root, relative);
  if (!file) {
    out.error = file.error();
    return out;
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so that the
  // replacement can be given the same mode.
  out.mode = file->st.st_mode & 07777;
  auto bytes = base::read_all(file->fd.get());
  if (!bytes) {
    out.error = bytes.error();
    return out;
  }
  out.bytes = std::move(*bytes);
  // Without a known place below the root there is no directory and name to write back to, so the
  // edit stops here, before any matching is done.
  if (file->place.empty()) {
    out.error = std::make_error_code(std::errc::cross_device_link);
    return out;
  }
  out.real_dir = file->place.parent_path();
  out.real_name = file->place.filename().string();
  return out;
}

// Writes `text` to a temporary name beside the file, with the file's mode,
// and renames it over the file. The directory is opened anew, so where it
// lies is checked again: a link swapped in since the read must not carry the
// rewrite into git's files.
std::error_code replace_file(const std::string& root, const EditFile& file, const std::string& text) {
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return beneath.error();
  // O_PATH gives a handle that serves as the base for opening and renaming names in the directory,
  // without needing read permission on it.
  auto dir = beneath->open_at(file.real_dir, O_PATH | O_DIRECTORY);
  if (!dir) return dir.error();
  // Only success matters here; the place itself is not used.
  if (auto place = place_below_root(*beneath, dir->get()); !place) return place.error();
  // Private until it has the file's own mode.
  auto wrote = base::write_file_at(dir->get(), file.real_name, text,
                                   base::WriteAt{.sync = true, .create_mode = 0600, .mode = file.mode});
  return wrote ? std::error_code() : wrote.error().error;
}

}  // namespace

ScopedEditTool::ScopedEditTool(std::string root, ToolState state) : root_(std::move(root)), state_(std::move(state)) {}

// The model must send `block`, but the call answers its absence with its own
// correction text.
const Fields<EditArgs>& EditArgs::fields() {
  static const Fields<EditArgs> table =
      Fields<EditArgs>()
          .field("path", &EditArgs::path, kProjectPathDescription)
          .field("block", &EditArgs::block,
                 "One or more SEARCH/REPLACE blocks:\n<<<<<<< SEARCH\nexisting code to find\n=======\n"
                 "replacement code\n>>>>>>> REPLACE\n\nInclude multiple blocks for separate edits to the same file.",
                 kListedRequired);
  return table;
}

std::string_view ScopedEditTool::description() const {
  return "Edit an existing file with SEARCH/REPLACE blocks. Each block finds exact text and replaces it. Multiple "
         "blocks in one call are applied atomically. If the search text is not an exact match, whitespace "
         "normalization and fuzzy matching are attempted as fallbacks.";
}

// Checks come in the order path, file, encoding, block syntax, matches and overlaps, and the first
// failure is the one reported. Writing is the last step that can fail.
runtime::Task<ToolResult> ScopedEditTool::call(EditArgs args, llm::ToolCallContext) {
  CO_TRY_ASSIGN(auto resolved, resolve_tool_path(root_, args.path));
  const std::string shown = resolved.shown;

  // The job owns copies of the root and path, so it does not depend on this object while it runs
  // on another thread.
  auto read_job = [root = root_, relative = resolved.relative]() { return read_edit_file(root, relative); };
  auto read = co_await run_blocking(std::move(read_job));
  // Two failures are kept apart: the outer one means that the job did not complete, the inner
  // `error` that the file could not be opened or read.
  if (!read) co_return std::unexpected(ToolError::io(std::string("background task failed")));
  if (read->error) co_return std::unexpected(beneath_error(read->error, shown));
  if (!base::is_valid_utf8(read->bytes)) {
    co_return std::unexpected(ToolError::msg("'" + shown +
                                             "' is not UTF-8 text; editing it would corrupt it. Use bash for binary "
                                             "or non-UTF-8 files."));
  }
  // Refers into `read`, so it may be used only until `read` is moved into the write job.
  const std::string& bytes = read->bytes;
  const size_t line_feeds = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  // True only if every line feed follows a carriage return. "a\r\nb\n" has two line feeds but one
  // pair, so a mixed file is matched and written back with its endings as they are.
  const bool crlf = line_feeds > 0 && count_occurrences(bytes, "\r\n") == line_feeds;
  std::string content = crlf ? replace_all(bytes, "\r\n", "\n") : bytes;

  if (!args.block) co_return std::unexpected(ToolError::msg("Provide 'block' with one or more SEARCH/REPLACE blocks."));
  CO_TRY_ASSIGN(auto blocks, edit::parse_blocks(*args.block));
  const size_t n = blocks.size();

  auto locating = edit::apply_similarity_edits(content, blocks, shown);
  CO_TRY_ASSIGN(auto located, co_await std::move(locating));
  // Gathered before the sort below, so the notes are reported in the order of the blocks.
  std::vector<std::string> notes;
  for (const auto& r : located) {
    if (!r.note.empty()) notes.push_back(r.note);
  }
  std::vector<edit::ResolvedSim> order = std::move(located);
  // Applying the last range first keeps the remaining offsets valid: replacing 40..45 cannot move
  // a range at 10..12, while the reverse order could shift the later one.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.start > b.start; });
  // With starts descending, comparing neighbours is enough to find any overlap. Ranges 5..9 and
  // 9..12 only touch and are allowed; two blocks that match the same 5..9 are refused.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if (order[i].start < order[i + 1].end) {
      co_return std::unexpected(
          ToolError::msg("Two blocks match overlapping text. Merge them into one block and retry."));
    }
  }
  std::string edited = content;
  for (const auto& r : order) {
    if (r.end > edited.size() || r.start > edited.size()) {
      co_return std::unexpected(ToolError::msg(
          "Internal error: edit range exceeds file bounds. The file may have changed. Re-read and retry."));
    }
    edited.replace(r.start, r.end - r.start, r.replacement);
  }
  // Gives every line feed its carriage return back, including those that came from the
  // replacements.
  if (crlf) edited = replace_all(edited, "\n", "\r\n");

  // Takes over the file data and the new text, so `read`, `bytes` and `edited` are not to be used
  // after this.
  auto write_job = [root = root_, file = std::move(*read), text = std::move(edited)]() {
    return replace_file(root, file, text);
  };
  auto written = co_await run_blocking(std::move(write_job));
  if (!written) co_return std::unexpected(ToolError::io(std::string("background task failed")));
  if (*written) co_return std::unexpected(beneath_error(*written, shown));

  // Reached only after the rewrite succeeded, so a failed edit leaves the tool state as it was.
  state_.untrack_read_path(shown);
  std::string out = "Applied " + std::to_string(n) + " edit(s) to " + shown;
  for (const auto& note : notes) out += "\n  Note: " + note;
  co_return out;
}

namespace edit {

// Walks the text line by line as a small state machine and copies each finished block, so the
// result does not depend on `text`. Lines outside blocks are ignored. `in_block` is true exactly
// while the mode is Search or Replace.
std::expected<std::vector<EditBlock>, ToolError> parse_blocks(std::string_view text) {
  enum class Mode { Outside, Search, Replace } mode = Mode::Outside;
  bool in_block = false;
  std::vector<std::string_view> search;
  std::vector<std::string_view> replace;
  std::vector<EditBlock> blocks;
  auto joined = [](const std::vector<std::string_view>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    return out;
  };
  size_t pos = 0;
  // The bound includes the end of the text so that a last line without a line feed is still
  // handled; `pos` then becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // Blocks sent with CRLF must compare equal to content that was reduced to LF.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
    // A final line feed closes the last line and does not start an empty one: "a\n" yields just
    // "a".
    if (last && line.empty() && (text.empty() || text.back() == '\n')) break;
    // Only the marker test uses the trimmed line, so an indented marker still counts, while search
    // and replacement lines keep their whitespace.
    const std::string_view marker = base::trim(line);
    if (marker == "<<<<<<< SEARCH") {
      if (in_block) {
        return std::unexpected(ToolError::msg(
            "Nested SEARCH/REPLACE block detected. Close each block with >>>>>>> REPLACE before starting a new one."));
      }
      search.clear();
      replace.clear();
      in_block = true;
      mode = Mode::Search;
      continue;
    }
    // Only the first separator divides a block. A later one is kept as replacement text, and one
    // outside any block is skipped, so search text cannot contain such a line.
    if (marker == "=======" && mode != Mode::Replace) {
      if (mode == Mode::Search) mode = Mode::Replace;
      continue;
    }
    // An end marker met before the separator is taken as search text, so a block that lacks its
    // separator ends up reported as unclosed.
    if (marker == ">>>>>>> REPLACE" && mode != Mode::Search) {
      if (mode == Mode::Replace) {
        std::string s = joined(search);
        // A section with no lines and one with a single blank line both join to an empty string
        // and are refused.
        if (s.empty()) {
          return std::unexpected(ToolError::msg("Block " + std::to_string(blocks.size() + 1) +
                                                " has empty search text. Each block must have a non-empty SEARCH "
                                                "section."));
        }
        // The replacement may be empty, which deletes the matched text. Joined lines have no final
        // line feed, so replacing "foo" with nothing in "foo\nbar" leaves the line feed in place.
        blocks.push_back({std::move(s), joined(replace)});
        in_block = false;
        mode = Mode::Outside;
      }
      continue;
    }
    if (mode == Mode::Search) search.push_back(line);
    if (mode == Mode::Replace) replace.push_back(line);
  }
  if (in_block) {
    return std::unexpected(ToolError::msg("Unclosed SEARCH/REPLACE block. Each block must end with >>>>>>> REPLACE."));
  }
  if (blocks.empty()) {
    return std::unexpected(ToolError::msg(
        "No SEARCH/REPLACE blocks found. Use format:\n<<<<<<< SEARCH\nexisting code to find\n=======\nreplacement "
        "code\n>>>>>>> REPLACE\n\nMultiple blocks can be included for editing different parts of the same file."));
  }
  return blocks;
}

// Returns nothing when fuzzy matching should be tried next. An exact hit reports the first
// position only, and `apply_similarity_edits` checks that it is unique. A normalized hit is
// checked here and mapped back to byte offsets in the original content.
std::optional<MatchResult> find_exact_or_normalized(std::string_view content, std::string_view search) {
  if (const size_t at = content.find(search); at != std::string_view::npos) return Exact{at};
  const normalize::Normalized nc = normalize::normalize_with_offsets(content);
  const normalize::Normalized ns = normalize::normalize_with_offsets(search);
  const size_t p = nc.text.find(ns.text);
  if (p == std::string::npos) return std::nullopt;
  std::string_view t = ns.text;
  while (t.ends_with('\n')) t.remove_suffix(1);
  // Counted without trailing line feeds, so a copy at the very end of a file that lacks a final
  // line feed is a competitor as well.
  if (const size_t count = count_occurrences(nc.text, t); count >= 2) return Ambiguous{count};
  // If the normalized text ends with a line feed that the search did not have, the range must
  // leave it out, or the edit would join the matched line with the next one.
  const size_t span = search.ends_with('\n') ? ns.text.size() : t.size();
  const size_t total = nc.text.size();
  const size_t start = nc.offsets[std::min(p, total)];
  // The end of the normalized text is a valid index too, so `offsets` must have an entry for it.
  // The maximum keeps the range from turning negative.
  const size_t end = std::max(start, nc.offsets[std::min(p + span, total)]);
  return Normalized{start, end};
}

// Slides a window as tall as the search text over the content and scores each position. Returns
// one clear winner as an editable range, several good places as ambiguous, and otherwise at most a
// hint.
MatchResult find_fuzzy(std::string_view content, std::string_view search) {
  const std::vector<std::string_view> search_lines = line_texts(search);
  const std::vector<normalize::Line> content_lines = normalize::lines_of(content);
  const size_t j = search_lines.size();
  // Also protects the window count below, where an unsigned subtraction would wrap if the content
  // had fewer lines than the search.
  if (j == 0 || content_lines.size() < j) return NotFound{};

  // Works on code points, so a difference in a multi-byte character weighs as one character and
  // not as several bytes.
  auto normalized_line = [](std::string_view line) {
    const std::string text = normalize::normalize_with_offsets(line).text;
    std::u32string out;
    for (size_t pos = 0; pos < text.size();) out.push_back(base::decode_utf8(text, pos));
    return out;
  };
  std::u32string target;
  for (size_t i = 0; i < j; ++i) {
    if (i > 0) target += U'\n';
    target += normalized_line(search_lines[i]);
  }
  std::vector<std::u32string> lines;
  lines.reserve(content_lines.size());
  for (const auto& line : content_lines)
    lines.push_back(normalized_line(content.substr(line.start, line.end - line.start)));
  const size_t windows = content_lines.size() - j + 1;
  auto window_text = [&](size_t w) {
    std::u32string text;
    for (size_t i = w; i < w + j; ++i) {
      if (i > w) text += U'\n';
      text += lines[i];
    }
    return text;
  };

  std::vector<std::pair<size_t, double>> candidates;
  for (size_t w = 0; w < windows; ++w) {
    if (auto sim = normalize::levenshtein_similarity_at_least(window_text(w), target, kAcceptSimilarity)) {
      candidates.emplace_back(w, *sim);
    }
  }
  if (!candidates.empty()) {
    // The strict comparison below keeps the earliest window when scores are equal.
    auto best = candidates.front();
    for (const auto& c : candidates) {
      if (c.second > best.second) best = c;
    }
    size_t rivals = 0;
    for (const auto& c : candidates) {
      // The larger index comes first because the values are unsigned. Windows fewer than `j` lines
      // away share lines with the best one and are only shifted views of the same place: with j =
      // 3 and the best at 10, window 12 is ignored and 13 can be a rival.
      const size_t distance = c.first > best.first ? c.first - best.first : best.first - c.first;
      if (distance >= j && c.second >= best.second - kRivalMargin) ++rivals;
    }
    if (rivals >= 1) return Ambiguous{rivals + 1};
    // The range covers whole lines of the original content, so differences in indentation are
    // replaced too.
    return Fuzzy{content_lines[best.first].start, content_lines[best.first + j - 1].end, best.second};
  }
  if (windows > kMostHintWindows) return NotFound{};
  std::optional<std::pair<size_t, double>> closest;
  for (size_t w = 0; w < windows; ++w) {
    if (auto sim = normalize::levenshtein_similarity_at_least(window_text(w), target, kHintSimilarity)) {
      if (!closest || *sim > closest->second) closest = std::make_pair(w, *sim);
    }
  }
  if (!closest) return NotFound{};
  std::vector<std::string> preview;
  for (size_t i = 0; i < std::min(j, kPreviewLines); ++i) preview.emplace_back(search_lines[i]);
  // The window index counts from 0, while the reported line counts from 1.
  return Closest{join(preview, "\n"), closest->first + 1, closest->second};
}

// Takes its texts by value, so they stay alive while the coroutine is suspended. The cheap
// searches run in place; scoring every window can take long and goes to a blocking worker.
runtime::Task<MatchResult> match_search(std::string content, std::string search) {
  if (auto found = find_exact_or_normalized(content, search)) co_return std::move(*found);
  auto job = [content = std::move(content), search = std::move(search)]() { return find_fuzzy(content, search); };
  auto fuzzy = co_await run_blocking(std::move(job));
  // A failed worker job is logged and treated as no match, so the model gets an ordinary refusal
  // and no edit is made.
  if (!fuzzy) {
    log.warn("fuzzy edit search task failed", {{"error", fuzzy.error().to_string()}});
    co_return NotFound{};
  }
  co_return std::move(*fuzzy);
}

// Locates each block in the same original content, so a block cannot match text that an earlier
// one introduces, and all ranges refer to one set of offsets. The first block that cannot be
// placed ends the whole call with its error.
runtime::Task<std::expected<std::vector<ResolvedSim>, ToolError>> apply_similarity_edits(std::string content,
                                                                                         std::vector<EditBlock> blocks,
                                                                                         std::string path) {
  std::vector<ResolvedSim> out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // A block number helps only when there are several blocks to tell apart.
    const std::string prefix = blocks.size() >= 2 ? "Block " + std::to_string(i + 1) + ": " : "";
    const EditBlock& block = blocks[i];
    auto matching = match_search(content, block.search);
    MatchResult m = co_await std::move(matching);
    // The note stays empty for an exact match, and the caller then reports nothing extra for that
    // block.
    ResolvedSim r{0, 0, block.replace, ""};
    if (const auto* exact = std::get_if<Exact>(&m)) {
      // The exact search stopped at its first hit, so uniqueness has to be established here before
      // the position is used.
      const size_t count = count_occurrences(content, block.search);
      if (count >= 2) co_return std::unexpected(ToolError::msg(several_matches(content, block.search, prefix, path)));
      r.start = exact->start;
      r.end = exact->start + block.search.size();
    } else if (const auto* normalized = std::get_if<Normalized>(&m)) {
      r.start = normalized->start;
      r.end = normalized->end;
      r.note = "matched after whitespace normalization";
    } else if (const auto* fuzzy = std::get_if<Fuzzy>(&m)) {
      r.start = fuzzy->start;
      r.end = fuzzy->end;
      r.note = "fuzzy match, " + percent(fuzzy->similarity) + "% similarity";
    } else if (const auto* closest = std::get_if<Closest>(&m)) {
      co_return std::unexpected(ToolError::msg(prefix + "search text not found in '" + path +
                                               "'. Closest match at line " + std::to_string(closest->line) + ", " +
                                               percent(closest->similarity) + "% similar:\n  " + closest->preview +
                                               "\n\nRead the file around that area, copy the exact text, and retry "
                                               "the edit."));
    } else if (const auto* ambiguous = std::get_if<Ambiguous>(&m)) {
      co_return std::unexpected(ToolError::msg(prefix + "search text has no exact match in '" + path +
                                               "' and is close to " + std::to_string(ambiguous->count) +
                                               " places. Read the file, copy the exact text, and add surrounding "
                                               "context to make it unique."));
    } else {
      co_return std::unexpected(ToolError::msg(prefix + "search text not found in '" + path +
                                               "'.\nRead the file and copy the exact text for the SEARCH block, "
                                               "ensuring whitespace and indentation match."));
    }
    out.push_back(std::move(r));
  }
  co_return out;
}

}  // namespace edit
}  // namespace agent::tools::files
