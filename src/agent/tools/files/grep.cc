#include "agent/tools/files/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "agent/tools/files/paths.h"
#include "agent/tools/files/required_literal.h"
#include "agent/tools/files/walk.h"
#include "agent/tools/frame/blocking.h"
#include "base/utf8.h"

namespace agent::tools::files {

namespace grep {

// Valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF),
// with runs of ASCII skipped eight bytes at a time: most text is ASCII with a
// few other characters, and every file is checked before it is searched.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace grep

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
    if (pattern.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2).find('m') != std::string::npos) {
      return "";
    }
  }
  return "(?m)" + pattern;
}

// The DFA of a whole-text scan gets more room than RE2's default, so that a
// large file does not push it back onto the slow engine.
constexpr int64_t kWholeTextRegexMemory = 64 << 20;

// The pattern in the forms the search uses, made once per call; each worker
// matches with copies of its own.
struct SearchPattern {
  const re2::RE2* line = nullptr;
  std::unique_ptr<re2::RE2> whole_text;
  grep::RequiredLiteral literal;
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
  return out;
}

// One worker's copy of the pattern.
struct WorkerPattern {
  explicit WorkerPattern(const SearchPattern& p) : line(p.line->pattern(), p.line->options()), literal(p.literal.text) {
    if (p.whole_text) whole_text.emplace(p.whole_text->pattern(), p.whole_text->options());
    literal_whole = p.literal.whole;
    has_literal = !p.literal.text.empty();
  }
  re2::RE2 line;
  std::optional<re2::RE2> whole_text;
  grep::LiteralFinder literal;
  bool has_literal = false;
  bool literal_whole = false;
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

// Reads the whole file into the front of `buffer`, which keeps its memory
// (and never shrinks, so it is not cleared again) from file to file. The
// file's bytes, or nullopt when reading fails.
std::optional<std::string_view> read_into(int fd, uint64_t size_hint, std::string& buffer) {
  if (buffer.size() < size_hint + 1) buffer.resize(static_cast<size_t>(size_hint) + 1);
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2 + 4096);
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return std::string_view(buffer.data(), used);
}

// One file's search, done by a worker: whether it counted as searched, and
// its output lines, formatted, in groups of consecutive lines (one group
// without separators when there is no context). No more is kept than the
// cap could ever show, so a large matching file costs no memory while it
// waits for its turn.
struct FileOutcome {
  bool searched = false;
  std::vector<std::vector<std::string>> groups;
};

// A file to search, named by its directory (held open) and its name there;
// with no name, the directory slot holds the open file itself.
struct FileJob {
  std::shared_ptr<const base::UniqueFd> dir;
  std::string name;
};

// Files handed to a worker together, so that one wake-up and one result
// cover several small files.
struct Batch {
  std::vector<FileJob> files;
  std::vector<std::string> paths;
  std::promise<std::vector<FileOutcome>> done;
};

// A worker's buffers, kept from file to file.
struct Scratch {
  std::string buffer;
  std::string repaired;
  std::vector<Hit> hits;
};

// Reads, sniffs and matches one file; `path` is its path as the walk gave it.
FileOutcome search_file(FileJob& job, const std::string& path, WorkerPattern& pattern, uint64_t context,
                        Scratch& scratch) {
  FileOutcome out;
  // Never through a link, and never waiting on a FIFO swapped in since the
  // walk saw a regular file under this name.
  const int fd = job.name.empty()
                     ? ::fcntl(job.dir->get(), F_DUPFD_CLOEXEC, 0)
                     : ::openat(job.dir->get(), job.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  base::UniqueFd file(fd);
  struct ::stat st {};
  const bool size_known = ::fstat(fd, &st) == 0;
  if (size_known && !S_ISREG(st.st_mode)) return out;
  if (size_known && static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return out;
  const auto bytes = read_into(fd, size_known ? static_cast<uint64_t>(st.st_size) : 0, scratch.buffer);
  if (!bytes) return out;
  file = base::UniqueFd();
  const std::string_view sniff = bytes->substr(0, kBinarySniffBytes);
  if (std::memchr(sniff.data(), 0, sniff.size()) != nullptr) return out;
  out.searched = true;
  std::string_view text = *bytes;
  if (!grep::valid_utf8(text)) {
    scratch.repaired = base::make_valid_utf8(text);
    text = scratch.repaired;
  }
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

// Files are searched by a few threads of the call's own while the walk goes
// on, and their outcomes are taken in walk order, so the result is the one a
// single thread would give; once the output is full, files still in flight
// are dropped unread where possible and never counted.
class Searchers {
 public:
  Searchers(const SearchPattern& pattern, uint64_t context, size_t threads) : pattern_(pattern), context_(context) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Searchers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::future<std::vector<FileOutcome>> submit(std::unique_ptr<Batch> batch) {
    auto done = batch->done.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(batch));
    }
    ready_.notify_one();
    return done;
  }

 private:
  void work() {
    // An RE2 shares its matching cache between threads behind a lock, so
    // each worker matches with copies of its own.
    WorkerPattern pattern(pattern_);
    Scratch scratch;
    for (;;) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      std::vector<FileOutcome> outcomes;
      outcomes.reserve(batch->files.size());
      for (size_t i = 0; i < batch->files.size(); ++i) {
        outcomes.push_back(search_file(batch->files[i], batch->paths[i], pattern, context_, scratch));
      }
      batch->done.set_value(std::move(outcomes));
    }
  }

  const SearchPattern& pattern_;
  const uint64_t context_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Batches searched ahead of the one whose outcome is awaited, and files per
// batch (each holds its file open until it is read).
constexpr size_t kBatchesInFlight = 16;
constexpr size_t kFilesPerBatch = 16;
constexpr size_t kMostSearchThreads = 8;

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
  if (!searched) co_return std::unexpected(ToolError::msg("grep: " + searched.error()));
  co_return std::move(*searched);
}

namespace grep {

std::string grep_blocking(std::shared_ptr<const re2::RE2> regex, const std::string& root_dir,
                          const std::filesystem::path& start, const std::string& root,
                          std::optional<IgnoreRule> include, uint64_t context) {
  const SearchPattern pattern = search_pattern(*regex);
  Output output{context, {}, 0};
  output.out.reserve(64);
  auto beneath = base::BeneathRoot::open(root_dir);
  if (beneath) {
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostSearchThreads);
    Searchers searchers(pattern, context, threads);
    struct Pending {
      std::future<std::vector<FileOutcome>> done;
    };
    std::deque<Pending> in_flight;
    auto take_front = [&]() {
      std::vector<FileOutcome> outcomes = in_flight.front().done.get();
      for (size_t i = 0; i < outcomes.size() && !output.full(); ++i) {
        if (outcomes[i].searched) ++output.files;
        output.add(outcomes[i]);
      }
      in_flight.pop_front();
    };
    auto batch = std::make_unique<Batch>();
    auto submit = [&]() {
      Pending pending{searchers.submit(std::move(batch))};
      in_flight.push_back(std::move(pending));
      batch = std::make_unique<Batch>();
      while (!in_flight.empty() && !output.full() &&
             (in_flight.size() >= kBatchesInFlight ||
              in_flight.front().done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        take_front();
      }
    };
    Walk walk = gitignore_walker_beneath(*beneath, start, root, std::nullopt);
    while (!output.full()) {
      auto item = walk.next();
      if (!item) break;
      const auto* entry = std::get_if<WalkEntry>(&*item);
      if (entry == nullptr) continue;
      // Where the start really lies: a link swapped in since the path check
      // must not lead the search into git's files.
      if (entry->depth == 0 && lies_in_git_files(*beneath, entry->self_fd)) break;
      if (entry->type != EntryType::File) continue;
      if (include) {
        std::string_view relative = entry->path;
        relative.remove_prefix(std::min(relative.size(), root.size()));
        while (relative.starts_with('/')) relative.remove_prefix(1);
        // A comment or a negation holds no rule that could let a file in.
        if (include->is_empty() || include->negated() || !include->matches(relative, false)) continue;
      }
      if (!entry->dir) {  // the start itself is the one file
        auto fd = entry->open(O_RDONLY);
        if (!fd) continue;
        batch->files.push_back({std::make_shared<base::UniqueFd>(std::move(*fd)), ""});
      } else {
        batch->files.push_back({entry->dir, entry->name});
      }
      batch->paths.push_back(entry->path);
      if (batch->files.size() >= kFilesPerBatch) submit();
    }
    if (!batch->files.empty() && !output.full()) submit();
    if (output.full()) {
      in_flight.clear();  // past the cap: neither waited for nor counted
    } else {
      while (!in_flight.empty() && !output.full()) take_front();
    }
  }
  if (output.out.empty()) return "No matches found.";
  std::string result = std::to_string(output.out.size()) + " results (searched " + std::to_string(output.files) +
                       " files):\n";
  for (size_t i = 0; i < output.out.size(); ++i) {
    if (i > 0) result += '\n';
    result += output.out[i];
  }
  if (output.full()) result += "\n\nStopped at 200 results; there may be more. Narrow the pattern, path or include glob.";
  return result;
}

}  // namespace grep
}  // namespace agent::tools::files
