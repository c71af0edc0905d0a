/*
 * Runs a table of settings through the parameter builder and compares the compact JSON text, with
 * a null expectation standing for no parameters. The rows cover the ways to switch reasoning off,
 * both output shapes, and the fallback from effort to default to "medium".
 */
#include "agent/build/reasoning.h"

#include <gtest/gtest.h>

namespace agent::reasoning {
namespace {

using Opt = std::optional<std::string>;

TEST(ReasoningParams, Table) {
  struct Case {
    const char* name;
    bool thinking;
    Opt effort, style, default_effort;
    // Compared as text, so key order counts too: "enabled" has to come before "effort".
    const char* expected;  // compact JSON, or nullptr for none
  };
  const Case cases[] = {
      {"thinking off", false, "high", std::nullopt, std::nullopt, nullptr},
      {"defaults", true, std::nullopt, std::nullopt, std::nullopt,
       R"({"reasoning":{"enabled":true,"effort":"medium"}})"},
      {"flat style in capitals with blanks", true, "high", "  REASONING_EFFORT ", std::nullopt,
       R"({"reasoning_effort":"high"})"},
      {"effort none in capitals", true, "NONE", std::nullopt, std::nullopt, nullptr},
      {"default effort none", true, std::nullopt, std::nullopt, " None ", nullptr},
      {"style none", true, "high", "none", std::nullopt, nullptr},
      {"blank style is the nested form", true, " low ", "  ", std::nullopt,
       R"({"reasoning":{"enabled":true,"effort":"low"}})"},
      {"unknown style is the nested form", true, "high", "thinking", std::nullopt,
       R"({"reasoning":{"enabled":true,"effort":"high"}})"},
      {"blank effort falls to the default", true, "   ", std::nullopt, "minimal",
       R"({"reasoning":{"enabled":true,"effort":"minimal"}})"},
      {"blank both is medium", true, "", std::nullopt, " ", R"({"reasoning":{"enabled":true,"effort":"medium"}})"},
  };
  for (const Case& c : cases) {
    const auto params = reasoning_params(c.thinking, c.effort, c.style, c.default_effort);
    // Null has its own branch because a missing result has no JSON to print, and a null pointer
    // must not reach the text comparison.
    if (c.expected == nullptr) {
      EXPECT_FALSE(params.has_value()) << c.name;
    } else {
      // Stops before an empty optional is dereferenced. It leaves the whole test, so the rows
      // after a failing one are not run.
      ASSERT_TRUE(params.has_value()) << c.name;
      EXPECT_EQ(base::to_compact(*params), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace agent::reasoning
