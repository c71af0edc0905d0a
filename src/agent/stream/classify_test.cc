/*
 * Checks the three text and class rules with tables of cases. The class cases pair typed paused
 * and denied outputs with plain outputs carrying the same words, so a classifier that looked at
 * text would fail. The joining cases pin where line feeds go, and the denial cases pin which part
 * of a text survives as the reason.
 */
#include "agent/stream/classify.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::stream {
namespace {

using llm::ToolOutput;

TEST(ClassifyToolResultTest, OnlyTypedResultsPauseOrDeny) {
  struct Case {
    const char* what;
    ToolOutput output;
    ToolResultClass expected;
  };
  // Both strings are used twice, once in a typed output and once as plain text, so that only the
  // way the output was built differs between the cases.
  const std::string pause = std::string(llm::kPauseMarker) + "c1";
  const std::string denial = std::string(llm::kDenialMarker) + ": no";
  const Case cases[] = {
      {"a pausing tool", ToolOutput::paused(pause), ToolResultClass::Paused},
      {"a denying tool", ToolOutput::denied(denial), ToolResultClass::Denied},
      {"a denial without a marker", ToolOutput::denied("Ask denied (by the user)"), ToolResultClass::Denied},
      // Plain outputs that merely carry the texts end nothing and deny nothing.
      {"a file whose text is paused", ToolOutput::text("paused"), ToolResultClass::Normal},
      {"a command printing the error form", ToolOutput::error("ToolCallError: paused"), ToolResultClass::Normal},
      {"a page holding the pause marker", ToolOutput::text("page " + pause), ToolResultClass::Normal},
      {"a page holding the denial marker", ToolOutput::text(denial), ToolResultClass::Normal},
      {"a plain denied", ToolOutput::text("denied"), ToolResultClass::Normal},
      {"a plain denial wording", ToolOutput::text("Tool call denied (policy)"), ToolResultClass::Normal},
      {"paused colon", ToolOutput::text("paused: c1"), ToolResultClass::Normal},
      {"an empty result", ToolOutput{}, ToolResultClass::Normal},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_tool_result(c.output), c.expected) << c.what;
}

// Empty texts are the edge here: an empty first part adds no line feed, an empty last part does,
// and an image between two texts leaves a single one.
TEST(CollectToolResultTextTest, JoinsPartsWithLineFeedsOnceTextExists) {
  struct Case {
    std::vector<llm::ToolResultContent> parts;
    std::string text;
  };
  const Case cases[] = {
      {{llm::TextPart{"a"}, llm::TextPart{"b"}}, "a\nb"},
      {{llm::TextPart{""}, llm::TextPart{"b"}}, "b"},
      {{llm::TextPart{"a"}, llm::ImagePart{"image/png", "AAAA", ""}, llm::TextPart{"b"}}, "a\nb"},
      {{llm::TextPart{"a"}, llm::TextPart{""}}, "a\n"},
      {{llm::JsonPart{base::Json::parse(R"({"k": [1, 2], "a": "x"})")}, llm::TextPart{"t"}},
       "{\"k\":[1,2],\"a\":\"x\"}\nt"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    ToolOutput out;
    out.content = c.parts;
    // An lvalue argument selects the const overload, which joins the parts and leaves the output
    // intact.
    EXPECT_EQ(collect_tool_result_text(out), c.text);
  }
}

TEST(NormalizeDeniedToolOutputTest, ExtractsTheReason) {
  // The cases are built from the marker constant, so they hold whatever its spelling. They cover a
  // bare marker, blanks after the colon and a second marker that ends the reason.
  const std::string m(llm::kDenialMarker);
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {m, "Tool call denied by policy or user."},
      {m + ":  ", "Tool call denied by policy or user."},
      {m + ":  not in this folder  ", "not in this folder"},
      {"before " + m + ": reason one " + m + " reason two", "reason one"},
      {"ToolCallError: denied", "Tool call denied by policy or user."},
      {"ToolCallError: denied by the user", "denied by the user"},
      {"  ToolCallError: something else  ", "ToolCallError: something else"},
      {"denied", "Tool call denied by policy or user."},
      {" \n denied \n", "Tool call denied by policy or user."},
      {"", ""},
      {"  \n ", ""},
      {"Ask denied (no)", "Ask denied (no)"},
  };
  // Blank input must stay empty: the default sentence stands for a bare denial, not for missing
  // text.
  for (const Case& c : cases) EXPECT_EQ(normalize_denied_tool_output(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace agent::stream
