/*
 * Feeds short conversations through the expansion and checks the returned list, the result texts
 * and whether the screenshot's file survives. The fixture stores a real image under the test's own
 * home and names it in a tool result. Appending an assistant message is what turns that result
 * from latest into older, which switches it from expanding to compacting.
 */
#include "agent/tool_media/vision_expand.h"

#include <gtest/gtest.h>

#include "agent/tool_media/parse.h"
#include "agent/tool_media/store.h"
#include "agent/tool_media/testing.h"

namespace agent::tool_media::vision_model {
namespace {

namespace fs = std::filesystem;

class VisionExpandTest : public testing::WithHome {
 protected:
  // [system, user, assistant calling `tool`, user with its result naming a stored screenshot]
  std::vector<llm::Message> conversation(const std::string& tool, const std::string& result_text) {
    llm::AssistantMessage call;
    // The id "c1" ties the call to the result below; the tool's name is found only through it, so
    // both must agree.
    call.content.push_back(llm::make_tool_call("c1", tool, "{}"));
    llm::UserMessage result;
    result.content.push_back(llm::ToolResultPart{"c1", {llm::TextPart{result_text}}});
    return {llm::SystemMessage{"sys"}, llm::user_text("take a screenshot"), call, result};
  }
  std::string screenshot() {
    // Stored with no tracker bound, so no run scope deletes the file: if it disappears, the
    // expansion removed it.
    path_ = *store::store_tool_image_base64(testing::png_b64(), "image/png");
    return base::Json({{"response", {{"window", "w"}}},
                       {"parts", {{{"type", "image"}, {"mimeType", "image/png"}, {"path", path_}}}}})
        .dump();
  }
  // Returns a reference into `m`, so the message list must outlive its use. A message of another
  // shape throws and fails the test.
  static const std::string& result_text(const llm::Message& m) {
    const auto& part = std::get<llm::ToolResultPart>(std::get<llm::UserMessage>(m).content.at(0));
    return std::get<llm::TextPart>(part.content.at(0)).text;
  }
  std::string path_;
};

TEST_F(VisionExpandTest, TheLatestTurnGetsItsImagesBackRightAfterTheResult) {
  const auto out = expand_messages_for_vision_with(conversation("computer", screenshot()), true);
  // The four messages of the conversation plus one for the image, at index 4 directly after the
  // result at index 3.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(result_text(out[3]), R"({"window":"w"})");
  const auto& images = std::get<llm::UserMessage>(out[4]);
  ASSERT_EQ(images.content.size(), 2u);
  EXPECT_EQ(std::get<llm::TextPart>(images.content[0]).text, kToolImagesCaption);
  EXPECT_EQ(std::get<llm::ImagePart>(images.content[1]).data, testing::png_b64());
  EXPECT_TRUE(fs::exists(path_));  // still the latest turn: nothing deleted
}

TEST_F(VisionExpandTest, AnOlderResultIsCompactedAndItsFileDeleted) {
  auto messages = conversation("computer", screenshot());
  // The added message sits at index 4, so the latest turn would start at 5 and the result at index
  // 3 is now older.
  messages.push_back(llm::assistant_text("done"));
  const auto out = expand_messages_for_vision_with(messages, true);
  ASSERT_EQ(out.size(), 5u);  // no image message
  EXPECT_TRUE(std::holds_alternative<llm::AssistantMessage>(out[4]));
  EXPECT_EQ(result_text(out[3]).find(testing::png_b64()), std::string::npos);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(VisionExpandTest, AModelWithoutImagesNeverGetsOne) {
  auto messages = conversation("screenshot", screenshot());
  // A user message holding nothing but a picture: once the picture is dropped, no content is left
  // to send.
  llm::UserMessage picture;
  picture.content.push_back(llm::ImagePart{"image/png", testing::png_b64(), ""});
  messages.insert(messages.begin() + 1, picture);
  const auto out = expand_messages_for_vision_with(messages, false);
  // Five messages go in. The picture message disappears, and the screenshot result stays as text
  // without a message following it.
  ASSERT_EQ(out.size(), 4u);  // the picture-only message is gone, no image message added
  for (const auto& m : out) {
    if (const auto* user = std::get_if<llm::UserMessage>(&m)) {
      for (const auto& part : user->content) EXPECT_FALSE(std::holds_alternative<llm::ImagePart>(part));
    }
  }
  EXPECT_FALSE(fs::exists(path_));  // compacted in the latest turn too
}

TEST_F(VisionExpandTest, ResultTextsOfExpandedImages) {
  // Images and no text: the stand-in object.
  llm::AssistantMessage call;
  call.content.push_back(llm::make_tool_call("c1", "mcp_shot", "{}"));
  llm::UserMessage only_image;
  only_image.content.push_back(llm::ToolResultPart{"c1", {llm::ImagePart{"image/png", testing::png_b64(), ""}}});
  const auto out = expand_messages_for_vision_with({call, only_image}, true);
  // The call, its result and the image message. The call is at index 0, so the result at index 1
  // belongs to the latest turn.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(result_text(out[1]), kImagesNoTextJson);

  // Inline image data: the result text is the response the storage form
  // wraps, never the wrapper and never the payload.
  const std::string inline_image = base::Json({{"url", "u"}, {"base64", testing::png_b64()}}).dump();
  // The picture sits in the JSON itself and not in a stored file, so the fifth message shows it
  // was found there.
  const auto unwrapped = expand_messages_for_vision_with(conversation("unknown_tool", inline_image), true);
  ASSERT_EQ(unwrapped.size(), 5u);
  const auto value = base::Json::parse(result_text(unwrapped[3]));
  EXPECT_EQ(value["url"], "u");
  EXPECT_EQ(value["image_attached"], true);
  EXPECT_FALSE(value.contains("response") || value.contains("parts") || value.contains("base64"));
}

TEST_F(VisionExpandTest, TextLimitsFollowTheToolAndTheTurn) {
  // Longer than the largest limit, 65536, so the text must be cut in each case.
  const std::string long_text(100'000, 'x');
  struct Case {
    const char* tool;
    bool later_turn;
    size_t limit;
  };
  const Case cases[] = {
      {"computer", false, kExpandedVisualLimit},  // latest turn, visual tool
      {"read", false, kPlainLimit},               // latest turn, plain tool
      {"computer", true, kCompactedMediaLimit},   // older, visual tool
      {"read", true, kPlainLimit},                // older, plain tool
  };
  for (const auto& c : cases) {
    auto messages = conversation(c.tool, long_text);
    if (c.later_turn) messages.push_back(llm::assistant_text("next"));
    const auto out = expand_messages_for_vision_with(messages, true);
    const size_t size = result_text(out[3]).size();
    EXPECT_LE(size, c.limit) << c.tool << (c.later_turn ? " older" : " latest");
    // The lower bound tells the limits apart: a plain result must exceed 32768, which the visual
    // limit of 12000 could not give, and a latest visual one must exceed 6000, which the older
    // limit of 1500 could not.
    EXPECT_GT(size, c.limit / 2) << c.tool << (c.later_turn ? " older" : " latest");
  }
}

}  // namespace
}  // namespace agent::tool_media::vision_model
