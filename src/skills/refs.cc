/*
 * Finds and removes skill references with one shared pattern that is looser than the slug test: it
 * matches two or more segments, so "<<skill:a/b/c>>" is stripped from the text but not listed by
 * parse_skill_refs.
 */
#include "skills/refs.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "skills/skill.h"

namespace skills::refs {
namespace {

const RE2& skill_ref_re() {
  // Built once, on first use, and never deleted, so it stays valid during static destruction.
  static const RE2* re = [] {
    auto* compiled = new RE2("<<skill:([a-z0-9_][a-z0-9_-]*(?:/[a-z0-9_][a-z0-9_-]*)+)>>");
    if (!compiled->ok()) std::abort();  // a fixed pattern: a failure is a defect
    return compiled;
  }();
  return *re;
}

}  // namespace

bool is_valid_skill_path(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = text.substr(0, slash);
  const std::string_view second = text.substr(slash + 1);
  if (second.find('/') != std::string_view::npos) return false;
  return is_valid_skill_name(first) && is_valid_skill_name(second);
}

std::vector<std::string> parse_skill_refs(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece path;
  // Each match moves `input` past itself, which ends the loop. `path` only points into `text`,
  // hence the copy.
  while (RE2::FindAndConsume(&input, skill_ref_re(), &path)) {
    std::string slug(path.data(), path.size());
    if (is_valid_skill_path(slug) && std::find(out.begin(), out.end(), slug) == out.end()) out.push_back(slug);
  }
  return out;
}

std::string strip_skill_refs(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, skill_ref_re(), "");
  return out;
}

}  // namespace skills::refs
