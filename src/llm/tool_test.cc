/*
 * Checks how a tool output is flattened to text and how its class is set, then the scratchpad's
 * storage by type. Outputs are built through the factories and read back through their fields. The
 * class must follow from the factory called, whatever the text says.
 */
#include "llm/tool.h"

#include <gtest/gtest.h>

#include "llm/agent_spec.h"
#include "llm/hook.h"

namespace llm {
namespace {

TEST(ToolOutputTest, JoinedTextSkipsImagesAndWritesJsonCompactly) {
  ToolOutput out;
  // The empty last part still adds a separator, hence the trailing newline expected below.
  out.content = {TextPart{"a"}, ImagePart{"image/png", "AAAA", ""}, JsonPart{base::Json::parse(R"({"k": [1, 2]})")},
                 TextPart{""}};
  EXPECT_EQ(out.joined_text(), "a\n{\"k\":[1,2]}\n");
}

TEST(ToolOutputTest, OnlyTheTypedConstructorsPauseOrDeny) {
  EXPECT_EQ(ToolOutput::text("\x01nivra.paused:c1").result_class, ToolResultClass::Normal);
  EXPECT_EQ(ToolOutput::error("paused").result_class, ToolResultClass::Normal);
  EXPECT_EQ(ToolOutput::paused("\x01nivra.paused:c1").result_class, ToolResultClass::Paused);
  EXPECT_TRUE(ToolOutput::paused("x").is_error);
  EXPECT_EQ(ToolOutput::denied("no").result_class, ToolResultClass::Denied);
}

struct Counter {
  int n = 0;
};

TEST(ScratchpadTest, HoldsOneValuePerType) {
  Scratchpad pad;
  EXPECT_EQ(pad.get<Counter>(), nullptr);
  pad.insert(Counter{1});
  // Replaces the first Counter; the string inserted next has its own type and leaves it alone.
  pad.insert(Counter{2});
  pad.insert(std::string("s"));
  ASSERT_NE(pad.get<Counter>(), nullptr);
  EXPECT_EQ(pad.get<Counter>()->n, 2);
  EXPECT_EQ(*pad.get<std::string>(), "s");
}

}  // namespace
}  // namespace llm
