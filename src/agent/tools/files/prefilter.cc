#include "agent/tools/files/prefilter.h"

#include <hs.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace agent::tools::files::grep {
namespace {

constexpr size_t kMostPatternBytes = 256;

// Whether a flag group "(?flags)" or "(?flags:" sets case folding or
// ungreedy repetition (a named group's name may hold the letters too: such
// a pattern is passed over as well).
bool sets_flag_we_skip(const std::string& pattern) {
  for (size_t at = pattern.find("(?"); at != std::string::npos; at = pattern.find("(?", at + 2)) {
    const size_t end = pattern.find_first_of(":)", at + 2);
    const std::string flags = pattern.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (flags.find_first_of("iU") != std::string::npos) return true;
  }
  return false;
}

// Hyperscan's compile time grows with counted repetitions, and nested ones
// multiply: "(a{100}|b{100}){10}" takes seconds. Patterns whose counts add up
// to more than this are left to RE2 alone.
constexpr unsigned long kMostRepetitions = 64;

// The sum of the bounds of every "{n}", "{n,}" and "{n,m}" (m where given).
unsigned long counted_repetitions(const std::string& pattern) {
  auto number = [&](size_t& at, unsigned long& value) {
    const size_t from = at;
    value = 0;
    while (at < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[at]))) {
      value = std::min(value * 10 + static_cast<unsigned long>(pattern[at] - '0'), 100'000UL);
      ++at;
    }
    return at > from;
  };
  unsigned long total = 0;
  for (size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1)) {
    size_t at = open + 1;
    unsigned long low = 0;
    unsigned long high = 0;
    if (!number(at, low)) continue;
    bool has_high = false;
    if (at < pattern.size() && pattern[at] == ',') {
      ++at;
      has_high = number(at, high);
    }
    if (at < pattern.size() && pattern[at] == '}') total += has_high ? high : low;
  }
  return total;
}

bool read_alike(const std::string& pattern) {
  if (pattern.size() > kMostPatternBytes) return false;
  for (const char c : pattern) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  for (const char* escape : {"\\S", "\\C", "\\p", "\\P", "\\Q"}) {
    if (pattern.find(escape) != std::string::npos) return false;
  }
  if (pattern.find("[^") != std::string::npos && pattern.find("\\s") != std::string::npos) return false;
  return !sets_flag_we_skip(pattern) && counted_repetitions(pattern) <= kMostRepetitions;
}

int stop_at_first(unsigned, unsigned long long, unsigned long long, unsigned, void*) { return 1; }

}  // namespace

std::unique_ptr<const Prefilter> Prefilter::make(const std::string& pattern) {
  if (!read_alike(pattern)) return nullptr;
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  // Multi-line: the line search matches each line on its own, so "^" and
  // "$" hold at every line's start and end.
  const unsigned flags =
      HS_FLAG_PREFILTER | HS_FLAG_UTF8 | HS_FLAG_MULTILINE | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
  if (hs_compile(pattern.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return nullptr;
  }
  return std::unique_ptr<const Prefilter>(new Prefilter(db));
}

Prefilter::~Prefilter() { hs_free_database(db_); }

Prefilter::Scratch::Scratch(const Prefilter& prefilter) {
  if (hs_alloc_scratch(prefilter.db_, &scratch_) != HS_SUCCESS) scratch_ = nullptr;
}

Prefilter::Scratch::~Scratch() {
  if (scratch_ != nullptr) hs_free_scratch(scratch_);
}

bool Prefilter::may_match(std::string_view text, Scratch& scratch) const {
  if (scratch.scratch_ == nullptr || text.size() > std::numeric_limits<unsigned>::max()) return true;
  const hs_error_t result =
      hs_scan(db_, text.data(), static_cast<unsigned>(text.size()), 0, scratch.scratch_, stop_at_first, nullptr);
  // HS_SUCCESS: the whole text was scanned and nothing matched; a match
  // stops the scan, and any error leaves the answer to RE2.
  return result != HS_SUCCESS;
}

}  // namespace agent::tools::files::grep
