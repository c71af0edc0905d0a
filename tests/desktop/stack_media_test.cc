// Stacks whose steps return screenshots, rendered through the real tool-media
// store.
#include <gtest/gtest.h>

#include "agent/tool_media/media_port.h"
#include "agent/tool_media/testing.h"
#include "agent/tools/desktop/stack.h"

namespace agent::tools::desktop {
namespace {

using base::Json;

// Builds stack outcomes from made-up step outputs and checks how their images are rendered.
// Rendered text with images is an object with "parts" for the images and "response" for the
// results; without images the results stand at the top level. At most the last two images are
// kept, and an older one leaves a marker in its own entry, so the entries keep their number and
// order.
class StackMedia : public tool_media::testing::WithHome {};

// A host's screenshot result: JSON with the PNG as a base64 field.
std::string screenshot_output(char fill) {
  // A different fill gives a different image, so a test can look for one particular screenshot in
  // the text.
  return base::to_compact(
      Json({{"tabId", "t1"}, {"base64", tool_media::testing::png_b64(fill)}, {"mimeType", "image/png"}}));
}

// Every step is named "screenshot" and marked ok, even when its output is plain text, so only the
// output can decide whether an entry counts as an image.
StackOutcome outcome_of(const std::vector<std::string>& outputs) {
  StackOutcome outcome;
  for (size_t i = 0; i < outputs.size(); ++i) {
    StepResult step;
    step.action = "screenshot";
    step.output = outputs[i];
    step.index = i;
    step.ok = true;
    outcome.results.push_back(step);
  }
  return outcome;
}

TEST_F(StackMedia, OnlyTheLastTwoScreenshotsAreKept) {
  struct Case {
    std::vector<std::string> outputs;
    size_t images;
    std::vector<bool> superseded;  // per entry
  };
  // In the third case the images are entries 0, 2, 3 and 4. The last two, 3 and 4, are kept, 0 and
  // 2 are marked, and "done" at 1 neither counts nor gets a mark.
  const std::vector<Case> cases = {
      {{screenshot_output('a'), screenshot_output('b'), screenshot_output('c')}, 2, {true, false, false}},
      {{screenshot_output('a'), screenshot_output('b')}, 2, {false, false}},
      {{screenshot_output('a'), "done", screenshot_output('b'), screenshot_output('c'), screenshot_output('d')},
       2,
       {true, false, true, false, false}},
      {{"plain", R"({"ok":true})"}, 0, {false, false}},
  };
  const MediaPort media = tool_media::media_port();
  for (const Case& c : cases) {
    const std::string text = outcome_of(c.outputs).to_tool_text(media);
    const Json rendered = Json::parse(text);
    const bool hybrid = rendered.contains("parts");
    const Json& top = hybrid ? rendered["response"] : rendered;
    EXPECT_EQ(hybrid ? rendered["parts"].size() : 0u, c.images) << text;
    ASSERT_EQ(top["results"].size(), c.outputs.size()) << text;
    for (size_t i = 0; i < c.superseded.size(); ++i) {
      const Json& result = top["results"][i]["result"];
      // A plain text output is not an object and so can never carry the marker.
      const bool marked = result.is_object() && result.contains("image_omitted");
      EXPECT_EQ(marked, c.superseded[i]) << "entry " << i << ": " << text;
      if (marked) {
        EXPECT_EQ(result["image_attached"], false);
        EXPECT_EQ(result["image_omitted"], kImageSuperseded);
      }
      // No image payload is left in the text, kept or dropped.
      EXPECT_FALSE(result.is_object() && result.contains("base64")) << text;
    }
  }
}

TEST_F(StackMedia, WithoutVisionTheImagesAreStripped) {
  const MediaPort media = tool_media::media_port();
  // Two images are within the limit, so their absence from the second rendering comes from the
  // flag and not from newer images replacing them.
  const StackOutcome outcome = outcome_of({screenshot_output('a'), screenshot_output('b')});
  const ToolResult with = finish_stack(outcome, true, media);
  const ToolResult without = finish_stack(outcome, false, media);
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(Json::parse(*with).contains("parts"));
  EXPECT_FALSE(Json::parse(*without).contains("parts")) << *without;
  EXPECT_EQ(without->find(tool_media::testing::png_b64('a')), std::string::npos) << *without;
}

}  // namespace
}  // namespace agent::tools::desktop
