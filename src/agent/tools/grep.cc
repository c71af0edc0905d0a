/*
 * Searches the files under a directory line by line with a regex and returns the hits as one block
 * of text. The tool's call checks the pattern, start path and glob first, then passes a
 * self-contained job to run_blocking, which runs grep_blocking. That walks the tree through a
 * handle on the root directory, drops files by glob, size and content, and feeds the rest to a
 * single Search. Its output list is shared by all files of the walk, so the cap applies to the
 * search as a whole.
 */
#include "agent/tools/grep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "agent/tools/blocking.h"
#include "agent/tools/paths.h"
#include "agent/tools/walk.h"
#include "base/utf8.h"

namespace agent::tools {
namespace {

// A file of exactly 10485760 bytes is still read; one byte more and it is skipped.
constexpr uint64_t kMaxFileBytes = 10 * 1024 * 1024;
// A NUL byte within this many leading bytes marks a file as binary; one further in goes unnoticed.
constexpr size_t kBinarySniffBytes = 8192;
constexpr size_t kMaxShownLineBytes = 500;

// The limit is in bytes and applies to the text of the line, not to the path and number in front.
// A line of 500 bytes passes unchanged; one of 1200 is cut and ends in "… [line cut, 1200 bytes]",
// which reports the full length.
std::string shown_line(std::string_view line) {
  if (line.size() <= kMaxShownLineBytes) return std::string(line);
  return std::string(base::truncate_utf8(line, kMaxShownLineBytes)) + "… [line cut, " + std::to_string(line.size()) +
         " bytes]";
}

// A pattern whose one-line matches are all matches of the same pattern in
// multi-line mode over the whole text, so a file without such a match can be
// passed over without splitting it. Patterns that could tell the two apart
// (text anchors, their own flags) get none.
std::shared_ptr<const re2::RE2> whole_text_filter(const std::string& pattern) {
  // `\A` and `\z` hold at the edges of each line when lines are matched singly, but only at the
  // edges of the file in the whole text, so a filter would drop files that have hits. The "(?"
  // test is broad: it also turns away harmless groups such as `(?:a|b)`, which costs speed but no
  // results.
  if (pattern.find("\\A") != std::string::npos || pattern.find("\\z") != std::string::npos ||
      pattern.find("(?") != std::string::npos) {
    return nullptr;
  }
  // Without `(?m)`, `^foo$` would not match inside "bar\nfoo\nbaz" and the file would be passed
  // over despite its second line.
  auto filter = std::make_shared<re2::RE2>("(?m)" + pattern, re2::RE2::Quiet);
  if (!filter->ok()) return nullptr;
  return filter;
}

// Collects the output of one search over many files. `regex` and `filter` are borrowed and must
// outlive it; a null filter means that files are split into lines without a first check. The
// caller raises `files` itself.
struct Search {
  const re2::RE2& regex;
  const re2::RE2* filter;
  uint64_t context;
  std::vector<std::string> out;
  size_t files = 0;

  // Counts output entries, so context lines and "--" separators use up the cap as well as matches.
  bool full() const { return out.size() >= grep::kMaxOutputLines; }

  void file(const std::string& path, std::string_view text) {
    // Lines lose a trailing '\r' before matching, so `foo$` hits "foo\r\n" by line but not in the
    // raw text; a file with any '\r' therefore skips the filter. A filter match proves nothing by
    // itself, since it may span a newline; the loop over lines decides.
    if (filter != nullptr && text.find('\r') == std::string_view::npos &&
        !re2::RE2::PartialMatch(text, *filter)) {
      return;
    }
    std::vector<std::string_view> lines;
    // A final newline adds no empty line: "a\nb\n" gives two lines, as does "a\nb". The lines are
    // views into `text`, which must stay alive until this method returns.
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      pos = nl + 1;
    }
    std::vector<size_t> hits;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (re2::RE2::PartialMatch(lines[i], regex)) hits.push_back(i);
    }
    // Also guards the arithmetic below: from here on there is at least one line, so `lines.size()
    // - 1` cannot wrap.
    if (hits.empty()) return;
    if (context == 0) {
      for (size_t i : hits) {
        out.push_back(path + ":" + std::to_string(i + 1) + ":" + shown_line(lines[i]));
        if (full()) return;
      }
      return;
    }
    // Marking lines first and printing afterwards merges overlapping windows, so a line near two
    // hits is shown once.
    std::vector<char> shown(lines.size(), 0);
    std::vector<char> matching(lines.size(), 0);
    for (size_t i : hits) {
      matching[i] = 1;
      const size_t lo = i > context ? i - context : 0;
      // Compares before adding, because `i + context` could overflow for a huge requested context.
      // With 10 lines, a hit at index 7 and context 5, two lines remain after the hit, so `hi` is
      // 9 and `lo` is 2.
      const size_t hi = context >= lines.size() - 1 - i ? lines.size() - 1 : i + context;
      for (size_t k = lo; k <= hi; ++k) shown[k] = 1;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (full()) return;
      if (!shown[i]) continue;
      // Starts a new run of shown lines. As `out` spans files, the separator also stands between
      // one file's last run and the next file's first; just the very first run goes without.
      if ((i == 0 || !shown[i - 1]) && !out.empty()) {
        out.emplace_back("--");
        if (full()) return;
      }
      // The mark after the number tells the kinds apart: "a.cc-12: text" is a match, "a.cc-13-
      // text" is context.
      out.push_back(path + "-" + std::to_string(i + 1) + (matching[i] ? ":" : "-") + " " + shown_line(lines[i]));
    }
  }
};

}  // namespace

// Absent optional fields stay unset; call then starts at the root, applies no glob and uses zero
// context lines.
GrepArgs GrepArgs::read(ArgReader& r) {
  GrepArgs a;
  a.pattern = r.required_string("pattern");
  a.path = r.optional_string("path");
  a.include = r.optional_string("include");
  a.context_lines = r.optional_uint("context_lines");
  return a;
}

ScopedGrepTool::ScopedGrepTool(std::string root) : root_(std::move(root)) {}

std::string_view ScopedGrepTool::description() const {
  return "Search file contents using a regex pattern (RE2 regex syntax). Respects .gitignore. Skips binary files, "
         "node_modules, and target.";
}

base::Json ScopedGrepTool::parameters() const {
  base::Json properties = base::Json::object();
  properties["pattern"] = {{"type", "string"}, {"description", "Regex pattern to search for (supports RE2 regex syntax)"}};
  properties["path"] = {{"type", "string"}, {"description", "Directory to search in (defaults to current working directory)"}};
  properties["include"] = {{"type", "string"},
                           {"description", "Optional file glob pattern to filter (e.g. '*.rs', '*.{ts,tsx}')"}};
  properties["context_lines"] = {
      {"type", "integer"},
      {"description", "Number of context lines to show before and after each match (like grep -C)"}};
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = base::Json::array({"pattern"});
  return schema;
}

runtime::Task<ToolResult> ScopedGrepTool::call(GrepArgs args, llm::ToolCallContext) {
  // Quiet stops RE2 from logging a bad pattern, which goes back to the caller as an error instead.
  // The pointer is shared so that the job can hold the compiled regex too.
  auto regex = std::make_shared<const re2::RE2>(args.pattern, re2::RE2::Quiet);
  if (!regex->ok()) co_return std::unexpected(ToolError::msg("Invalid regex pattern: " + regex->error()));
  ToolPath start{std::filesystem::path(root_), {}, "."};
  if (args.path) {
    auto resolved = resolve_tool_path(root_, *args.path);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    start = std::move(*resolved);
  }
  std::optional<IgnoreRule> include;
  if (args.include) {
    // A blank glob counts as no glob, rather than as an error or a filter that lets nothing in.
    const std::string_view trimmed = base::trim(*args.include);
    if (!trimmed.empty()) {
      auto rule = IgnoreRule::parse(trimmed, /*braces=*/true);
      if (!rule) co_return std::unexpected(ToolError::msg("Invalid include glob: " + rule.error()));
      include = std::move(*rule);
    }
  }
  // Captures by value, so the job relies on no local of this coroutine. `text` is the start path
  // as valid UTF-8; it serves as grep_blocking's `root`, the prefix of the displayed paths, while
  // `root_` is the directory that gets opened.
  auto job = [regex, root = root_, relative = start.relative, text = base::make_valid_utf8(start.absolute.native()),
              include = std::move(include), context = args.context_lines.value_or(0)]() {
    return grep::grep_blocking(regex, root, relative, text, include, context);
  };
  auto searched = co_await run_blocking(std::move(job));
  if (!searched) co_return std::unexpected(ToolError::msg("grep: " + searched.error()));
  co_return std::move(*searched);
}

namespace grep {

// `root_dir` is opened as the base, `start` is the place beneath it where the walk begins, and
// `root` is the display form of that place. Files that cannot be opened or read are skipped
// without a message. If nothing is collected, the answer is "No matches found."
std::string grep_blocking(std::shared_ptr<const re2::RE2> regex, const std::string& root_dir,
                          const std::filesystem::path& start, const std::string& root,
                          std::optional<IgnoreRule> include, uint64_t context) {
  auto filter = whole_text_filter(regex->pattern());
  // Holds a reference to the regex and a raw pointer to the filter; both owners live in this
  // function until the search is over.
  Search search{*regex, filter.get(), context, {}, 0};
  search.out.reserve(64);
  auto beneath = base::BeneathRoot::open(root_dir);
  if (beneath) {
    Walk walk = gitignore_walker_beneath(*beneath, start, root, std::nullopt);
    std::string content;
    while (auto item = walk.next()) {
      const auto* entry = std::get_if<WalkEntry>(&*item);
      if (entry == nullptr || entry->type != EntryType::File) continue;
      // Tested before the next file is opened, so a full search reads no further files.
      if (search.full()) break;
      if (include) {
        std::string_view relative = entry->path;
        // Globs apply to the path below the start. With root "/w/src", "/w/src/a/b.ts" becomes
        // "/a/b.ts" and then "a/b.ts". The min keeps the cut within a path shorter than the root.
        relative.remove_prefix(std::min(relative.size(), root.size()));
        while (relative.starts_with('/')) relative.remove_prefix(1);
        // A comment or a negation holds no rule that could let a file in.
        if (include->is_empty() || include->negated() || !include->matches(relative, false)) continue;
      }
      auto fd = entry->open(O_RDONLY);
      if (!fd) continue;
      struct ::stat st {};
      // Asks the open descriptor, not the path, so the size belongs to the very file that is read
      // next. If fstat fails, the file is read anyway.
      if (::fstat(fd->get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxFileBytes) continue;
      auto bytes = base::read_all(fd->get());
      if (!bytes) continue;
      const std::string_view sniff = std::string_view(*bytes).substr(0, kBinarySniffBytes);
      if (std::memchr(sniff.data(), 0, sniff.size()) != nullptr) continue;
      // Comes after the skips, so the reported number leaves out files that were excluded, too
      // large, unreadable or binary.
      ++search.files;
      const std::string path = base::make_valid_utf8(entry->path);
      // Valid text is searched in place. Otherwise a repaired copy is kept in `content`, which has
      // to outlive the line views made from it.
      if (base::is_valid_utf8(*bytes)) {
        search.file(path, *bytes);
      } else {
        content = base::make_valid_utf8(*bytes);
        search.file(path, content);
      }
    }
  }
  if (search.out.empty()) return "No matches found.";
  std::string result = std::to_string(search.out.size()) + " results (searched " + std::to_string(search.files) +
                       " files):\n";
  for (size_t i = 0; i < search.out.size(); ++i) {
    if (i > 0) result += '\n';
    result += search.out[i];
  }
  // Also appended when the last hit happened to fill the list exactly, hence "may be". The 200 is
  // written out here, so a change to kMaxOutputLines needs a change to this text.
  if (search.full()) result += "\n\nStopped at 200 results; there may be more. Narrow the pattern, path or include glob.";
  return result;
}

}  // namespace grep
}  // namespace agent::tools
