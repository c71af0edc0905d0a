#include "agent/history/truncate.h"

#include <gtest/gtest.h>

namespace agent::history {
namespace {

TEST(TruncateToolResult, CutsAtTheLimitAndNamesIt) {
  const std::string marker_65536 =
      "\n\xE2\x80\xA6[tool result truncated 70000 \xE2\x86\x92 65536 chars; re-run the tool for the rest]";
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<Case> cases = {
      {std::string(70000, 'a'), 65536, std::string(65536, 'a') + marker_65536},
      {std::string(65536, 'a'), 65536, std::string(65536, 'a')},
      // The limit falls inside the euro sign: the cut steps back, the marker names the limit.
      {"ab" + euro + "cd", 3,
       "ab\n\xE2\x80\xA6[tool result truncated 7 \xE2\x86\x92 3 chars; re-run the tool for the rest]"},
      {"x", 0, "\n\xE2\x80\xA6[tool result truncated 1 \xE2\x86\x92 0 chars; re-run the tool for the rest]"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_tool_result(c.text, c.limit), c.want) << c.text.size();
}

}  // namespace
}  // namespace agent::history
