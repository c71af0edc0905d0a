#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

TEST(JsonNestingDepth, CountsContainersOutsideStrings) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"1", 0},
      {R"("[[[{")", 0},
      {"{}", 1},
      {"[[]]", 2},
      {R"([{"a":[1,{"b":[]}]}])", 5},
      {R"(["a\"[[", "\\", [1]])",
       2},  // an escaped quote does not end the string; an escaped backslash does not escape it
      {"[] [] []", 1},
      {"]]][[", 2},  // closers without openers never go below zero
      {R"(["unterminated [[[)", 1},
  };
  for (const auto& [text, depth] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json_nesting_depth(text, 100), depth);
  }
}

TEST(JsonNestingDepth, StopsJustPastTheLimit) {
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(json_nesting_depth(deep, 3), 4u);
  EXPECT_EQ(json_nesting_depth("[[[]]]", 3), 3u);
  EXPECT_EQ(json_nesting_depth("[[[[]]]]", 3), 4u);
}

}  // namespace
}  // namespace base
