#include "agent/tools/files/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/tools/files/paths.h"
#include "agent/tools/files/prefilter.h"
#include "agent/tools/files/required_literal.h"
#include "agent/tools/files/walk.h"
#include "agent/tools/frame/blocking.h"
#include "base/error.h"
#include "base/utf8.h"

namespace agent::tools::files {

namespace {

constexpr uint64_t kMaxFileBytes = 10 * 1024 * 1024;
constexpr size_t kBinarySniffBytes = 8192;
constexpr size_t kMaxShownLineBytes = 500;

std::string shown_line(std::string_view line) {
  if (line.size() <= kMaxShownLineBytes) return std::string(line);
  return std::string(base::truncate_utf8(line, kMaxShownLineBytes)) + "… [line cut, " + std::to_string(line.size()) +
         " bytes]";
}

// A pattern whose one-line matches are all matches of the same pattern in
// multi-line mode over the whole text at the same places, so one scan of
// the whole text finds the lines to check. Patterns that could tell the two
// apart (text anchors, a flag group that sets or clears the multi-line flag)
// get none.
std::string whole_text_pattern(const std::string& pattern) {
  if (pattern.find("\\A") != std::string::npos || pattern.find("\\z") != std::string::npos) return "";
  for (size_t at = pattern.find("(?"); at != std::string::npos; at = pattern.find("(?", at + 2)) {
    const size_t end = pattern.find_first_of(":)", at + 2);
    if (pattern.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2).find('m') !=
        std::string::npos) {
      return "";
    }
  }
  return "(?m)" + pattern;
}

// The DFA of a whole-text scan gets more room than RE2's default, so that a
// large file does not push it back onto the slow engine.
constexpr int64_t kWholeTextRegexMemory = 16 << 20;

// The pattern in the forms the search uses, made once per call and shared by
// the workers: a copy per worker would hold a matching cache per walk thread.
struct SearchPattern {
  const re2::RE2* line = nullptr;
  std::unique_ptr<re2::RE2> whole_text;
  grep::RequiredLiteral literal;
  // For a pattern without a literal: which files may match at all.
  std::shared_ptr<const grep::Prefilter> prefilter;
};

// Literals shorter than this (of a pattern that is more than the literal)
// would stop at too many lines to pay for themselves.
constexpr size_t kLeastUsefulLiteral = 2;

SearchPattern search_pattern(const re2::RE2& regex) {
  SearchPattern out;
  out.line = &regex;
  const std::string whole = whole_text_pattern(regex.pattern());
  if (!whole.empty()) {
    re2::RE2::Options options = regex.options();
    options.set_max_mem(kWholeTextRegexMemory);
    out.whole_text = std::make_unique<re2::RE2>(whole, options);
    if (!out.whole_text->ok()) out.whole_text.reset();
  }
  out.literal = grep::required_literal(regex.pattern());
  if (!out.literal.whole && out.literal.text.size() < kLeastUsefulLiteral) out.literal = {};
  if (out.literal.text.find_first_of("\r\n") != std::string::npos) out.literal = {};
  if (out.literal.text.empty() && out.whole_text) out.prefilter = grep::Prefilter::make(regex.pattern());
  return out;
}

// Whether `literal` can be looked for in a file's bytes before they are
// made valid: a literal without the bytes of U+FFFD (EF BF BD) lies in the
// repaired text only where it lay in the bytes, for the repair replaces
// invalid bytes with U+FFFD and copies the rest as it is.
bool findable_unrepaired(const std::string& literal) {
  return literal.find_first_of("\xEF\xBF\xBD") == std::string::npos;
}

// One worker's view of the pattern: the shared expressions, its own literal
// finder.
struct WorkerPattern {
  explicit WorkerPattern(const SearchPattern& p)
      : line(*p.line), whole_text(p.whole_text.get()), literal(p.literal.text), prefilter(p.prefilter.get()) {
    literal_whole = p.literal.whole;
    has_literal = !p.literal.text.empty();
    literal_unrepaired = findable_unrepaired(p.literal.text);
    if (prefilter != nullptr) prefilter_scratch.emplace(*prefilter);
  }
  // Whether the (valid) text may hold a match, as far as the prefilter
  // tells: a text with a carriage return always may.
  bool may_match(std::string_view text) {
    if (prefilter == nullptr || std::memchr(text.data(), '\r', text.size()) != nullptr) return true;
    return prefilter->may_match(text, *prefilter_scratch);
  }
  const re2::RE2& line;
  const re2::RE2* whole_text;
  grep::LiteralFinder literal;
  const grep::Prefilter* prefilter;
  std::optional<grep::Prefilter::Scratch> prefilter_scratch;
  bool has_literal = false;
  bool literal_whole = false;
  bool literal_unrepaired = false;
};

// Line feeds in [p, p + n), eight bytes at a time.
size_t count_newlines(const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t x = w ^ (kOnes * '\n');  // zero bytes where the line feeds were
    const uint64_t zero = ~(((x & (kOnes * 0x7F)) + kOnes * 0x7F) | x) & (kOnes * 0x80);
    count += static_cast<size_t>(__builtin_popcountll(zero));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// A matching line: its index and its bytes (without a final "\r").
struct Hit {
  size_t line;
  size_t begin;
  size_t end;
};

// Finds the matching lines of `text` in order. With a required literal, the
// literal is looked for first and only the lines that hold it are tried
// (a literal that turns out to stop at many lines that do not match hands
// over to the regex); otherwise one multi-line scan of the whole text finds
// each next line worth trying; failing both, every line is tried.
void find_hits(std::string_view text, WorkerPattern& pattern, std::vector<Hit>& hits) {
  const char* data = text.data();
  const size_t size = text.size();
  size_t pos = 0;   // the start of the first line not yet settled
  size_t line = 0;  // its index
  auto line_start = [&](size_t at) {
    const void* nl = at > pos ? ::memrchr(data + pos, '\n', at - pos) : nullptr;
    return nl == nullptr ? pos : static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
  };
  auto line_end = [&](size_t at) {
    const void* nl = std::memchr(data + at, '\n', size - at);
    return nl == nullptr ? size : static_cast<size_t>(static_cast<const char*>(nl) - data);
  };
  auto shown_end = [&](size_t begin, size_t end) { return end > begin && data[end - 1] == '\r' ? end - 1 : end; };
  // Settles the line [begin, end) (begin a line start at or after pos).
  auto settle = [&](size_t begin, size_t end, bool matches) {
    line += count_newlines(data + pos, begin - pos);
    if (matches) hits.push_back(Hit{line, begin, shown_end(begin, end)});
    pos = end + 1;
    ++line;
  };
  auto line_matches = [&](size_t begin, size_t end) {
    return re2::RE2::PartialMatch(text.substr(begin, shown_end(begin, end) - begin), pattern.line);
  };

  if (pattern.has_literal) {
    const size_t n = pattern.literal.literal().size();
    size_t misses = 0;
    while (pos < size) {
      const size_t at = pattern.literal.find(text, pos);
      if (at == std::string_view::npos) return;
      const size_t begin = line_start(at);
      const size_t end = line_end(at);
      const bool whole = pattern.literal_whole && at + n <= shown_end(begin, end);
      const bool matches = whole || line_matches(begin, end);
      if (!matches) ++misses;
      settle(begin, end, matches);
      if (misses > 16 && misses * 256 > pos) break;
    }
  }
  if (pos >= size) return;
  if (pattern.whole_text && std::memchr(data + pos, '\r', size - pos) == nullptr) {
    while (pos < size) {
      re2::StringPiece m;
      if (!pattern.whole_text->Match(text, pos, size, re2::RE2::UNANCHORED, &m, 1)) return;
      const size_t at = static_cast<size_t>(m.data() - data);
      if (at == size && data[size - 1] == '\n') return;  // past the last line
      const size_t begin = line_start(at);
      const size_t end = line_end(at);
      // A match within the line is a match of the line; one that runs on
      // past its end says nothing about it.
      const bool matches = at + m.size() <= end || line_matches(begin, end);
      settle(begin, end, matches);
    }
    return;
  }
  while (pos < size) {
    const size_t end = line_end(pos);
    settle(pos, end, line_matches(pos, end));
  }
}

// A file's bytes: grown without clearing (every byte looked at is one that
// was read), so a worker's buffer costs only what its largest file needs.
class FileBuffer {
 public:
  char* data() { return data_.get(); }
  size_t capacity() const { return capacity_; }

  // Room for `n` bytes, keeping the first `keep`; grows at least twofold so
  // that a run of ever larger files moves the bytes few times.
  void grow(size_t n, size_t keep) {
    if (n <= capacity_) return;
    const size_t room = std::max({n, capacity_ * 2, kLeastBytes});
    std::unique_ptr<char[]> bigger(new char[room]);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = room;
  }

  void release() {
    data_.reset();
    capacity_ = 0;
  }

 private:
  static constexpr size_t kLeastBytes = 64 << 10;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// Whether any of the first kBinarySniffBytes bytes is 0.
bool binary(std::string_view bytes) {
  const std::string_view sniff = bytes.substr(0, kBinarySniffBytes);
  return std::memchr(sniff.data(), 0, sniff.size()) != nullptr;
}

// The first read asks for this many bytes. Most files are smaller: a read
// of a regular file that comes back short has reached its end, so such a
// file costs one read and neither a fstat nor a read of the end. A file
// that fills it is asked its type and size before more is read.
constexpr size_t kFirstReadBytes = 32 << 10;

// A file read for the search: its bytes, or that it is binary, or nothing
// when reading failed or the file is not one to search (not a regular file,
// or larger than the search takes).
struct ReadFile {
  std::optional<std::string_view> bytes;
  bool binary = false;
};

// Reads the file into the front of `buffer`; a file that fills the first
// read is read on only when it is a regular file within the size limit and
// its first bytes pass the binary test.
ReadFile read_into(int fd, FileBuffer& buffer) {
  buffer.grow(kFirstReadBytes, 0);
  size_t used = 0;
  // One read into the buffer's free room: false when it fails, `end` at the
  // end of the file.
  auto read_more = [&](size_t want, bool& end) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data() + used, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      end = n == 0;
      used += static_cast<size_t>(n);
      return true;
    }
  };
  bool end = false;
  if (!read_more(kFirstReadBytes, end)) return {};
  if (used < kFirstReadBytes) {
    const std::string_view bytes(buffer.data(), used);
    return ReadFile{bytes, binary(bytes)};
  }
  struct ::stat st {};
  const bool size_known = ::fstat(fd, &st) == 0;
  if (size_known && !S_ISREG(st.st_mode)) return {};
  if (size_known && static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return {};
  if (binary(std::string_view(buffer.data(), used))) return ReadFile{std::nullopt, true};
  const size_t size_hint = size_known ? static_cast<size_t>(st.st_size) : 0;
  buffer.grow(size_hint + 1, used);
  while (!end) {
    if (used == buffer.capacity()) buffer.grow(used + 1, used);
    if (!read_more(buffer.capacity() - used, end)) return {};
    // A read that reaches the size the file had is its end: no further read
    // needed to learn it.
    if (used == size_hint && used < buffer.capacity()) break;
    // Past the limit while it grew: not a file the search takes.
    if (used > kMaxFileBytes) return {};
  }
  const std::string_view bytes(buffer.data(), used);
  return ReadFile{bytes, binary(bytes)};
}

// One file's search, done by a worker: whether it counted as searched, and
// its output lines, formatted, in groups of consecutive lines (one group
// without separators when there is no context). No more is kept than the
// cap could ever show, so a large matching file costs no memory while the
// search goes on.
struct FileOutcome {
  bool searched = false;
  std::vector<std::vector<std::string>> groups;
};

// A worker's buffers, kept from file to file.
struct Scratch {
  FileBuffer buffer;
  std::string repaired;
  std::vector<Hit> hits;
};

// Workers' buffers also outlive their call: made anew per call, each
// worker's buffer was mapped afresh (blocks from 256 KiB are mapped on
// their own) and every page of it faulted in again. What stays is bounded:
// one scratch per core (as many as one search has workers), its file buffer
// at most kKeptBytes and the rest at most kKeptOtherBytes; larger ones are
// given back when their call ends.
class ScratchPool {
 public:
  static constexpr size_t kKeptBytes = 1 << 20;
  static constexpr size_t kKeptOtherBytes = 256 << 10;

  std::unique_ptr<Scratch> take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<Scratch>();
  }

  void give(std::unique_ptr<Scratch> s) {
    if (s == nullptr) return;
    if (s->buffer.capacity() > kKeptBytes) s->buffer.release();
    if (s->repaired.capacity() > kKeptOtherBytes) std::string().swap(s->repaired);
    if (s->hits.capacity() * sizeof(Hit) > kKeptOtherBytes) std::vector<Hit>().swap(s->hits);
    std::lock_guard lock(mu_);
    if (free_.size() < most_kept()) free_.push_back(std::move(s));
  }

 private:
  static size_t most_kept() { return std::max(1u, std::thread::hardware_concurrency()); }

  std::mutex mu_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

// Never destroyed: a search still running on a pool thread at exit may
// give its buffers back.
ScratchPool& scratch_pool() {
  static ScratchPool* const pool = new ScratchPool;
  return *pool;
}

// A worker's scratch for one call, from the pool and back to it.
class PooledScratch {
 public:
  PooledScratch() = default;
  PooledScratch(PooledScratch&&) = default;
  PooledScratch& operator=(PooledScratch&&) = default;
  ~PooledScratch() { scratch_pool().give(std::move(s_)); }
  Scratch& get() {
    if (s_ == nullptr) s_ = scratch_pool().take();
    return *s_;
  }

 private:
  std::unique_ptr<Scratch> s_;
};

// Reads, sniffs and matches one file, `fd` (the worker's to close); `path`
// is its path as the walk gave it.
FileOutcome search_file(int fd, const std::string& path, WorkerPattern& pattern, uint64_t context, Scratch& scratch) {
  FileOutcome out;
  if (fd < 0) return out;
  base::UniqueFd file(fd);
  const ReadFile read = read_into(fd, scratch.buffer);
  if (!read.bytes || read.binary) return out;
  file = base::UniqueFd();
  out.searched = true;
  std::string_view text = *read.bytes;
  // A file without the literal has no match, whether it is valid or not.
  if (pattern.has_literal && pattern.literal_unrepaired && pattern.literal.find(text, 0) == std::string_view::npos) {
    return out;
  }
  if (!base::is_valid_utf8(text)) {
    scratch.repaired = base::make_valid_utf8(text);
    text = scratch.repaired;
  }
  if (!pattern.may_match(text)) return out;
  std::vector<Hit>& hits = scratch.hits;
  hits.clear();
  find_hits(text, pattern, hits);
  if (hits.empty()) return out;
  const std::string shown_path = base::make_valid_utf8(path);
  // Lines and separators this file could add at most (one more for a first
  // separator that is dropped when the file's lines come first).
  size_t budget = grep::kMaxOutputLines + (context > 0 ? 1 : 0);
  if (context == 0) {
    auto& group = out.groups.emplace_back();
    for (const Hit& h : hits) {
      if (budget-- == 0) break;
      group.push_back(shown_path + ":" + std::to_string(h.line + 1) + ":" +
                      shown_line(text.substr(h.begin, h.end - h.begin)));
    }
    return out;
  }
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  const size_t n = lines.size();
  std::vector<char> shown(n, 0);
  std::vector<char> matching(n, 0);
  for (const Hit& h : hits) {
    const size_t i = h.line;
    matching[i] = 1;
    const size_t lo = i > context ? i - context : 0;
    const size_t hi = context >= n - 1 - i ? n - 1 : i + context;
    for (size_t k = lo; k <= hi; ++k) shown[k] = 1;
  }
  for (size_t i = 0; i < n && budget > 0; ++i) {
    if (!shown[i]) continue;
    if (i == 0 || !shown[i - 1]) {
      out.groups.emplace_back();
      --budget;  // the separator before it
      if (budget == 0) break;
    }
    out.groups.back().push_back(shown_path + "-" + std::to_string(i + 1) + (matching[i] ? ":" : "-") + " " +
                                shown_line(lines[i]));
    --budget;
  }
  return out;
}

// The output lines in walk order, at most kMaxOutputLines of them.
struct Output {
  uint64_t context;
  std::vector<std::string> out;
  size_t files = 0;

  bool full() const { return out.size() >= grep::kMaxOutputLines; }

  // Groups after the first are separated by "--", as is a first group that
  // follows earlier output; separators count as lines.
  void add(const FileOutcome& f) {
    for (const auto& group : f.groups) {
      for (size_t j = 0; j < group.size(); ++j) {
        if (full()) return;
        if (j == 0 && context > 0 && !out.empty()) {
          out.emplace_back("--");
          if (full()) return;
        }
        out.push_back(group[j]);
      }
    }
  }
};

// The tool's text for the output.
std::string result_text(const Output& output) {
  if (output.out.empty()) return "No matches found.";
  std::string result =
      std::to_string(output.out.size()) + " results (searched " + std::to_string(output.files) + " files):\n";
  for (size_t i = 0; i < output.out.size(); ++i) {
    if (i > 0) result += '\n';
    result += output.out[i];
  }
  if (output.full())
    result += "\n\nStopped at 200 results; there may be more. Narrow the pattern, path or include glob.";
  return result;
}

// Whether the include rule lets the file at `path` (the start's text
// `root`, then the path below it) through.
bool included(const std::optional<IgnoreRule>& include, std::string_view path, const std::string& root) {
  if (!include) return true;
  std::string_view relative = path;
  relative.remove_prefix(std::min(relative.size(), root.size()));
  while (relative.starts_with('/')) relative.remove_prefix(1);
  // A comment or a negation holds no rule that could let a file in, and
  // the start itself (one file) lies at the empty relative path, which no
  // include line matches.
  return !(relative.empty() || include->is_empty() || include->negated() || !include->matches(relative, false));
}

// The search of the tree, on the walk's threads: every file is searched
// where it is met, its outcome kept with its place in the walk's order.
// Once the files before some place surely fill the output, nothing past it
// is started, so the result is the one a walk in order that stops at the
// cap gives.
class TreeSearch final : public base::TreeVisitor {
 public:
  TreeSearch(const SearchPattern& pattern, const std::string& root, const std::optional<IgnoreRule>& include,
             uint64_t context, size_t workers)
      : pattern_(pattern), root_(root), include_(include), context_(context), workers_(workers) {}

  bool visit(size_t worker, int dir_fd, std::string_view dir_relative, const base::ListedName& entry,
             const base::TreeKey& key) override {
    if (entry.type != EntryType::File) return true;
    Worker& w = workers_[worker];
    if (w.pattern == nullptr) w.pattern = std::make_unique<WorkerPattern>(pattern_);
    w.path.assign(root_);
    if (!w.path.empty() && w.path.back() != '/') w.path += '/';
    w.path.append(dir_relative);
    if (!dir_relative.empty()) w.path += '/';
    w.path.append(entry.name);
    if (!included(include_, w.path, root_)) return true;
    if (cutoff_.passed(key)) return true;
    // Never through a link, and never waiting on a FIFO swapped in since the
    // walk saw a regular file under this name.
    const int fd = ::openat(dir_fd, entry.name.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    FileOutcome outcome = search_file(fd, w.path, *w.pattern, context_, w.scratch.get());
    if (!outcome.searched) return true;
    if (outcome.groups.empty()) {
      w.plain.push_back(key);
      return true;
    }
    size_t lines = 0;
    for (const auto& g : outcome.groups) lines += g.size();
    w.found.push_back(Found{key, std::move(outcome)});
    note_lines(key, lines);
    return true;
  }

  bool failed(std::string_view, std::error_code) override { return true; }  // error items are dropped

  // The result text, from the outcomes in walk order.
  std::string result() {
    std::vector<Found> found;
    for (auto& w : workers_) {
      for (auto& f : w.found) found.push_back(std::move(f));
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
    Output output{context_, {}, 0};
    output.out.reserve(64);
    std::optional<base::TreeKey> last;  // the file that filled the output
    size_t counted = 0;
    for (const Found& f : found) {
      if (output.full()) break;
      ++counted;
      output.add(f.outcome);
      if (output.full()) last = f.key;
    }
    // Files without output count up to the file that filled it.
    for (const auto& w : workers_) {
      for (const auto& k : w.plain) counted += !last || k < *last;
    }
    output.files = counted;
    return result_text(output);
  }

  const base::TreeCutoff& cutoff() const { return cutoff_; }

 private:
  struct Found {
    base::TreeKey key;
    FileOutcome outcome;
  };
  struct Worker {
    std::unique_ptr<WorkerPattern> pattern;
    PooledScratch scratch;
    std::string path;
    std::vector<Found> found;
    std::vector<base::TreeKey> plain;  // searched, no output
  };

  // Lines (separators aside, so never more than the output gets) of the
  // files with output, in walk order, to find the place that fills it.
  void note_lines(const base::TreeKey& key, size_t lines) {
    std::lock_guard lock(mu_);
    lines_.emplace(key, lines);
    size_t sum = 0;
    for (const auto& [k, n] : lines_) {
      sum += n;
      if (sum >= grep::kMaxOutputLines) {
        cutoff_.lower_to(k);
        break;
      }
    }
  }

  const SearchPattern& pattern_;
  const std::string& root_;
  const std::optional<IgnoreRule>& include_;
  const uint64_t context_;
  std::vector<Worker> workers_;
  std::mutex mu_;
  std::map<base::TreeKey, size_t> lines_;
  base::TreeCutoff cutoff_;
};

}  // namespace

ScopedGrepTool::ScopedGrepTool(std::string root) : root_(std::move(root)) {}

const Fields<GrepArgs>& GrepArgs::fields() {
  static const Fields<GrepArgs> table =
      Fields<GrepArgs>()
          .field("pattern", &GrepArgs::pattern, "Regex pattern to search for (supports RE2 regex syntax)")
          .field("path", &GrepArgs::path, kSearchDirectoryDescription)
          .field("include", &GrepArgs::include, "Optional file glob pattern to filter (e.g. '*.rs', '*.{ts,tsx}')")
          .field("context_lines", &GrepArgs::context_lines,
                 "Number of context lines to show before and after each match (like grep -C)");
  return table;
}

std::string_view ScopedGrepTool::description() const {
  return "Search file contents using a regex pattern (RE2 regex syntax). Respects .gitignore. Skips binary files, "
         "node_modules, and target.";
}

runtime::Task<ToolResult> ScopedGrepTool::call(GrepArgs args, llm::ToolCallContext) {
  auto regex = std::make_shared<const re2::RE2>(args.pattern, pattern_options());
  if (!regex->ok()) co_return std::unexpected(ToolError::msg("Invalid regex pattern: " + pattern_error(*regex)));
  ToolPath start{std::filesystem::path(root_), {}, "."};
  if (args.path) {
    CO_TRY_ASSIGN(auto resolved, resolve_tool_path(root_, *args.path));
    start = std::move(resolved);
  }
  std::optional<IgnoreRule> include;
  if (args.include) {
    const std::string_view trimmed = base::trim(*args.include);
    if (!trimmed.empty()) {
      auto rule = IgnoreRule::parse(trimmed, /*braces=*/true);
      if (!rule) co_return std::unexpected(ToolError::msg("Invalid include glob: " + rule.error()));
      include = std::move(*rule);
    }
  }
  auto job = [regex, root = root_, relative = start.relative, text = base::make_valid_utf8(start.absolute.native()),
              include = std::move(include), context = args.context_lines.value_or(0)]() {
    return grep::grep_blocking(regex, root, relative, text, include, context);
  };
  auto searched = co_await run_blocking(std::move(job));
  if (!searched) co_return std::unexpected(ToolError::msg("grep: " + searched.error().to_string()));
  co_return std::move(*searched);
}

namespace grep {

std::string grep_blocking(std::shared_ptr<const re2::RE2> regex, const std::string& root_dir,
                          const std::filesystem::path& start, const std::string& root,
                          std::optional<IgnoreRule> include, uint64_t context) {
  const SearchPattern pattern = search_pattern(*regex);
  Output none{context, {}, 0};
  auto beneath = base::BeneathRoot::open(root_dir);
  if (!beneath) return result_text(none);
  auto opened = beneath->open_at(start, O_PATH);
  if (!opened) return result_text(none);
  // Where the start really lies: a link swapped in since the path check
  // must not lead the search into git's files.
  if (lies_in_git_files(*beneath, opened->get())) return result_text(none);
  struct ::stat st {};
  if (::fstat(opened->get(), &st) != 0) return result_text(none);
  if (S_ISREG(st.st_mode)) {  // the start itself is the one file
    Output output{context, {}, 0};
    if (!included(include, root, root)) return result_text(output);
    const std::string proc = "/proc/self/fd/" + std::to_string(opened->get());
    WorkerPattern worker(pattern);
    PooledScratch scratch;
    const FileOutcome outcome =
        search_file(::open(proc.c_str(), O_RDONLY | O_CLOEXEC), root, worker, context, scratch.get());
    if (outcome.searched) ++output.files;
    output.add(outcome);
    return result_text(output);
  }
  if (!S_ISDIR(st.st_mode)) return result_text(none);
  TreeSearch search(pattern, root, include, context, tree_threads() + 1);
  visit_below(opened->get(), search, &search.cutoff());
  return search.result();
}

}  // namespace grep
}  // namespace agent::tools::files
