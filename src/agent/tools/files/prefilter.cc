#include "agent/tools/files/prefilter.h"

#include <hs.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// What Hyperscan's compile would cost, read off the pattern. Its time grows
// with the positions of the pattern once counted repetitions are unrolled,
// and nested counts multiply: "((((((((a{7}|b{7})){2}){2}){2}){2}){2}){2}){2}"
// has 1,792 positions and took most of a second, "(a{100}|b{100}){10}"
// seconds. It also grows with the product of the spans of repeated classes
// that follow one another, for each span multiplies the states a match may
// be in: "a.{0,8}b.{0,8}c.{0,8}d" has few positions and took a tenth of a
// second.
// A dot or a negated class counts as several positions, for in UTF-8 it
// stands for sequences of up to four bytes ("a" and fifteen dots took 18 ms,
// "a" and thirty [a-z] 4 ms). Below both bounds a compile takes a few
// milliseconds; patterns above either are left to RE2 alone.
constexpr unsigned long kMostPositions = 64;
constexpr unsigned long kMostSpread = 64;
constexpr unsigned long kBroadPositions = 8;
// Counts stop growing here, far above both bounds, so that nothing overflows.
constexpr unsigned long kCountCeiling = 1UL << 20;

unsigned long capped_product(unsigned long a, unsigned long b) {
  if (a == 0 || b == 0) return 0;
  return a > kCountCeiling / b ? kCountCeiling : a * b;
}

struct CompileCost {
  unsigned long positions = 0;
  unsigned long spread = 1;
  bool literal_only = true;  // no class, dot or escape that stands for many characters
};

// A recursive descent over a pattern RE2 has accepted (printable ASCII,
// none of \p, \P, \Q or \C), for its compile cost only.
class CostReader {
 public:
  explicit CostReader(const std::string& pattern) : p_(pattern) {}

  CompileCost read() { return alternation(); }

 private:
  CompileCost alternation() {
    CompileCost out = sequence();
    while (at_ < p_.size() && p_[at_] == '|') {
      ++at_;
      const CompileCost branch = sequence();
      // Every branch's positions are compiled; a match follows one branch.
      out.positions = std::min(out.positions + branch.positions, kCountCeiling);
      out.spread = std::max(out.spread, branch.spread);
      out.literal_only = out.literal_only && branch.literal_only;
    }
    return out;
  }

  CompileCost sequence() {
    CompileCost out;
    while (at_ < p_.size() && p_[at_] != '|' && p_[at_] != ')') {
      std::optional<CompileCost> item = atom();
      if (!item) continue;  // an anchor or a flag group
      repetitions(*item);
      out.positions = std::min(out.positions + item->positions, kCountCeiling);
      out.spread = capped_product(out.spread, item->spread);
      out.literal_only = out.literal_only && item->literal_only;
    }
    return out;
  }

  static CompileCost one(bool literal, bool broad) { return CompileCost{broad ? kBroadPositions : 1, 1, literal}; }

  // The next atom, or none for what matches no character.
  std::optional<CompileCost> atom() {
    const char c = p_[at_++];
    switch (c) {
      case '^':
      case '$': return std::nullopt;
      case '.': return one(false, true);
      case '[': return char_class();
      case '(': return group();
      case '\\': {
        if (at_ >= p_.size()) return one(true, false);
        const char e = p_[at_++];
        if (e == 'b' || e == 'B' || e == 'A' || e == 'z') return std::nullopt;
        if (e == 'd' || e == 's' || e == 'w') return one(false, false);
        if (e == 'D' || e == 'S' || e == 'W') return one(false, true);
        if (e == 'x') {  // one character: \xHH or \x{...}
          if (at_ < p_.size() && p_[at_] == '{') {
            const size_t close = p_.find('}', at_);
            at_ = close == std::string::npos ? p_.size() : close + 1;
          } else {
            at_ = std::min(at_ + 2, p_.size());
          }
        }
        return one(true, false);
      }
      default: return one(true, false);
    }
  }

  CompileCost char_class() {
    bool broad = false;
    if (at_ < p_.size() && p_[at_] == '^') {
      broad = true;
      ++at_;
    }
    if (at_ < p_.size() && p_[at_] == ']') ++at_;  // a first "]" is a member
    while (at_ < p_.size() && p_[at_] != ']') {
      if (p_[at_] == '\\' && at_ + 1 < p_.size()) {
        const char e = p_[at_ + 1];
        if (e == 'D' || e == 'S' || e == 'W' || e == 'x') broad = true;
        at_ += 2;
      } else if (p_.compare(at_, 2, "[:") == 0) {
        const size_t close = p_.find(":]", at_ + 2);
        if (p_.compare(at_, 3, "[:^") == 0) broad = true;
        at_ = close == std::string::npos ? at_ + 1 : close + 2;
      } else {
        ++at_;
      }
    }
    ++at_;  // the closing "]"
    return one(false, broad);
  }

  std::optional<CompileCost> group() {
    if (at_ < p_.size() && p_[at_] == '?') {
      ++at_;
      if (at_ < p_.size() && (p_[at_] == 'P' || p_[at_] == '<')) {  // a named group
        const size_t close = p_.find('>', at_);
        at_ = close == std::string::npos ? p_.size() : close + 1;
      } else {
        const size_t end = p_.find_first_of(":)", at_);
        if (end == std::string::npos) {
          at_ = p_.size();
          return std::nullopt;
        }
        at_ = end + 1;
        if (p_[end] == ')') return std::nullopt;  // flags alone
      }
    }
    CompileCost inner = alternation();
    if (at_ < p_.size()) ++at_;  // the closing ")"
    return inner;
  }

  // Applies the repetition operators that follow an atom to its cost.
  void repetitions(CompileCost& item) {
    while (at_ < p_.size()) {
      const char c = p_[at_];
      unsigned long copies = 1;  // of the atom, once unrolled
      unsigned long span = 1;    // the ways a match may cover it
      if (c == '*' || c == '+') {
        ++at_;
      } else if (c == '?') {
        ++at_;
        span = 2;
      } else if (c == '{') {
        const std::optional<unsigned long> bound = counted_bound();
        if (!bound) return;  // a "{" that opens no count is a literal
        copies = std::max(*bound, 1UL);
        span = *bound + 1;
      } else {
        return;
      }
      if (at_ < p_.size() && p_[at_] == '?') ++at_;  // non-greedy
      item.positions = capped_product(item.positions, copies);
      if (!item.literal_only) item.spread = capped_product(item.spread, span);
    }
  }

  // At a "{": the highest count of "{n}", "{n,}" (n) or "{n,m}" (m), past
  // it; none, with nothing read, when no count follows.
  std::optional<unsigned long> counted_bound() {
    size_t at = at_ + 1;
    auto number = [&](unsigned long& value) {
      const size_t from = at;
      value = 0;
      while (at < p_.size() && std::isdigit(static_cast<unsigned char>(p_[at]))) {
        value = std::min(value * 10 + static_cast<unsigned long>(p_[at] - '0'), kCountCeiling);
        ++at;
      }
      return at > from;
    };
    unsigned long low = 0;
    unsigned long high = 0;
    if (!number(low)) return std::nullopt;
    bool has_high = false;
    if (at < p_.size() && p_[at] == ',') {
      ++at;
      has_high = number(high);
    }
    if (at >= p_.size() || p_[at] != '}') return std::nullopt;
    at_ = at + 1;
    return has_high ? high : low;
  }

  const std::string& p_;
  size_t at_ = 0;
};

bool cheap_to_compile(const std::string& pattern) {
  const CompileCost cost = CostReader(pattern).read();
  return cost.positions <= kMostPositions && cost.spread <= kMostSpread;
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
  return !sets_flag_we_skip(pattern) && cheap_to_compile(pattern);
}

int stop_at_first(unsigned, unsigned long long, unsigned long long, unsigned, void*) { return 1; }

}  // namespace

std::shared_ptr<const Prefilter> Prefilter::compile(const std::string& pattern) {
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
  return std::shared_ptr<const Prefilter>(new Prefilter(db));
}

namespace {

// The prefilters of the last patterns searched for: a model often searches
// for one pattern again (in another path, with another include), and a
// compile takes up to a few milliseconds, as long as a search of a small
// tree. A pattern Hyperscan refused is kept too. Each database is a few
// kilobytes, each pattern at most kMostPatternBytes.
class PrefilterCache {
 public:
  static constexpr size_t kKept = 16;

  template <typename Compile>
  std::shared_ptr<const Prefilter> get(const std::string& pattern, Compile compile) {
    if (auto kept = find(pattern)) return *kept;
    // Compiled outside the lock: other searches go on meanwhile.
    std::shared_ptr<const Prefilter> made = compile();
    std::lock_guard lock(mu_);
    for (const auto& [p, prefilter] : kept_) {
      if (p == pattern) return prefilter;  // another search compiled it meanwhile
    }
    if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    kept_.emplace_back(pattern, made);
    return made;
  }

 private:
  std::optional<std::shared_ptr<const Prefilter>> find(const std::string& pattern) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].first != pattern) continue;
      const auto at = kept_.begin() + static_cast<std::ptrdiff_t>(i);
      std::rotate(at, at + 1, kept_.end());  // the latest last
      return kept_.back().second;
    }
    return std::nullopt;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const Prefilter>>> kept_;  // the latest last
};

}  // namespace

std::shared_ptr<const Prefilter> Prefilter::make(const std::string& pattern) {
  if (!read_alike(pattern)) return nullptr;
  // Never destroyed: a search on a pool thread may still hold it at exit.
  static PrefilterCache* const cache = new PrefilterCache;
  return cache->get(pattern, [&] { return compile(pattern); });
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
