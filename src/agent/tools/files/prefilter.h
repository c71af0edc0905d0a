// A quick test of whether a text may hold a match of a grep pattern that
// has no literal to look for. Hyperscan's prefilter mode matches a superset
// of what the pattern matches, several times faster than RE2's DFA, so most
// files are left after it and only the others go through RE2. Only patterns
// that the two engines read alike get one: printable ASCII of at most 256
// bytes, no case folding or ungreedy flag, and none of the escapes they read
// apart (\S and \s in a negated class differ on a vertical tab; \C, \p, \P
// and \Q are not tried); and only patterns whose compile is cheap, for
// Hyperscan's compile time grows with the pattern's repetitions unrolled
// (nested counts multiply) and with spans of classes in a row, and a
// model's pattern could make each call take seconds. The prefilters of the
// last patterns are kept, so a pattern searched for again is not compiled
// again. Texts must be valid UTF-8 without a carriage return: the line
// search takes a line's final "\r" off before it matches. Safe from any
// thread; a Scratch belongs to one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct hs_database;
struct hs_scratch;

namespace agent::tools::files::grep {

class Prefilter {
 public:
  // None when the pattern is not one both engines read alike, costs too
  // much to compile, or Hyperscan does not take it. Kept for the pattern's
  // next search.
  static std::shared_ptr<const Prefilter> make(const std::string& pattern);
  ~Prefilter();
  Prefilter(const Prefilter&) = delete;
  Prefilter& operator=(const Prefilter&) = delete;

  // The matching state of one thread.
  class Scratch {
   public:
    explicit Scratch(const Prefilter& prefilter);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

   private:
    friend class Prefilter;
    hs_scratch* scratch_ = nullptr;
  };

  // false only when no match of the pattern lies in `text`; true also when
  // the scan could not be made.
  bool may_match(std::string_view text, Scratch& scratch) const;

 private:
  explicit Prefilter(hs_database* db) : db_(db) {}
  static std::shared_ptr<const Prefilter> compile(const std::string& pattern);
  hs_database* db_;
};

}  // namespace agent::tools::files::grep
