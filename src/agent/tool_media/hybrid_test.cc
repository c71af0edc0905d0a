/*
 * Checks the hybrid writers, the MCP reader, notes, scrubbing, stripping and the storage form
 * against a real store in the fixture's home. Outputs are mostly compared as exact text, which
 * also pins key order and white space. Where a stored path cannot be known beforehand, the test
 * reads it from the output and then checks that the other places repeat it.
 */
#include "agent/tool_media/hybrid.h"

#include <gtest/gtest.h>

#include "agent/tool_media/parse.h"
#include "agent/tool_media/store.h"
#include "agent/tool_media/testing.h"

namespace agent::tool_media {
namespace {

namespace fs = std::filesystem;
using testing::png_b64;

class HybridTest : public testing::WithHome {};

TEST_F(HybridTest, WritersEditTheResponseAndListTheParts) {
  // "data":"x" is no image payload, yet it must be gone from the response: the writer removes that
  // key whatever its value.
  const auto one =
      base::Json::parse(build_hybrid_tool_output(base::Json({{"own", 1}, {"data", "x"}}), {{png_b64(), "image/png"}}));
  const std::string path = one["parts"][0]["path"];
  EXPECT_EQ(compact_json(one),
            compact_json(base::Json({{"response", {{"own", 1}, {"path", path}, {"image_attached", true}}},
                                     {"parts", {{{"type", "image"}, {"mimeType", "image/png"}, {"path", path}}}}})));

  // Three images, one of which fails to store: two parts and "paths".
  const auto three = base::Json::parse(build_hybrid_tool_output(
      base::Json::object(),
      {{png_b64(), "image/png"}, {"not base64", "image/png"}, {"data:image/png;base64," + png_b64(), "image/png"}}));
  // The payload "not base64" fails to store and is skipped without ending the loop; the third
  // image, a data URL, is stored once its prefix has been cut.
  EXPECT_EQ(three["parts"].size(), 2u);
  EXPECT_EQ(three["response"]["paths"].size(), 2u);
  EXPECT_FALSE(three["response"].contains("path"));

  // An empty payload is skipped; with nothing stored the response stands alone.
  EXPECT_EQ(build_hybrid_tool_output(base::Json({{"a", 1}}), {{"data:image/png;base64,", "image/png"}}),
            R"({"a":1,"image_attached":false})");
  // An empty image list returns early, so "base64" survives and no "image_attached" appears.
  EXPECT_EQ(build_hybrid_from_image_parts(base::Json({{"base64", "x"}}), {}), R"({"base64":"x"})");
}

TEST_F(HybridTest, McpContent) {
  EXPECT_EQ(mcp_content_to_tool_text({}), "");
  EXPECT_EQ(mcp_content_to_tool_text(
                {base::Json({{"type", "text"}, {"text", "a"}}), base::Json({{"type", "text"}, {"text", "b"}})}),
            "a\nb");
  // A text item without text adds nothing, while an item of another type is kept as its JSON.
  EXPECT_EQ(mcp_content_to_tool_text({base::Json({{"type", "text"}})}), "");
  EXPECT_EQ(mcp_content_to_tool_text({base::Json({{"type", "resource"}, {"uri", "x"}})}),
            R"({"type":"resource","uri":"x"})");

  const auto image_only = base::Json::parse(
      mcp_content_to_tool_text({base::Json({{"type", "image"}, {"data", png_b64()}, {"mimeType", "image/png"}})}));
  // No text came with the image, so the response is the default object with "success".
  EXPECT_EQ(image_only["response"]["success"], true);
  EXPECT_EQ(image_only["response"]["image_attached"], true);
  EXPECT_TRUE(image_only["response"].contains("path"));

  const auto with_array = base::Json::parse(
      mcp_content_to_tool_text({base::Json({{"type", "text"}, {"text", "[1,2]"}}),
                                base::Json({{"type", "image"}, {"data", png_b64()}, {"mimeType", "image/png"}})}));
  // An array cannot take "path" or "image_attached", so it passes unchanged and the reference is
  // found in "parts" alone.
  EXPECT_EQ(compact_json(with_array["response"]), "[1,2]");
  EXPECT_EQ(with_array["parts"].size(), 1u);
}

TEST_F(HybridTest, NotesAndTheMediaTest) {
  EXPECT_EQ(append_tool_notes("x", "   "), "x");
  EXPECT_EQ(append_tool_notes(R"({"parts":[1],"response":{"a":1}})", " n "),
            R"({"parts":[1],"response":{"a":1,"nivra_notes":"n"}})");
  // A response that is a plain string is first wrapped under "text", so that the note has an
  // object to go into.
  EXPECT_EQ(append_tool_notes(R"({"response":"r","parts":[1]})", "n"),
            R"({"parts":[1],"response":{"text":"r","nivra_notes":"n"}})");
  EXPECT_EQ(append_tool_notes("plain ", "n"), "plain\n\nn");
  EXPECT_FALSE(text_looks_like_media("[]"));
  EXPECT_FALSE(text_looks_like_media("{}"));
  EXPECT_FALSE(text_looks_like_media("snapshot_id"));
  // The key's presence decides, even with null as its value; the line before shows that the bare
  // name outside JSON does not count.
  EXPECT_TRUE(text_looks_like_media(R"({"snapshot_id":null})"));
}

TEST_F(HybridTest, ScrubbingImageKeys) {
  // The key sits two "response" levels down, which proves that the walk goes on past the first.
  auto nested = base::Json::parse(R"({"response":{"response":{"image_attached":true,"k":1}}})");
  EXPECT_TRUE(scrub_image_keys(nested));
  EXPECT_EQ(compact_json(nested), R"({"response":{"response":{"k":1}}})");
  auto mixed = base::Json::parse(R"({"paths":["/x/tool-media/a.png","notes.txt"]})");
  // One entry is not an image path, so the list must stay complete and the call must report no
  // change.
  EXPECT_FALSE(scrub_image_keys(mixed));
  EXPECT_EQ(mixed["paths"].size(), 2u);

  EXPECT_EQ(scrub_image_metadata_from_text(R"({"a":1,"image_attached":true}  and prose )"), "{\"a\":1}\n\nand prose");
  const std::string untouched = "  {\"a\": 1}  ";
  // Nothing is removed, so the outer spaces and the space after the colon must survive; compacted
  // output would lose them.
  EXPECT_EQ(scrub_image_metadata_from_text(untouched), untouched);
}

TEST_F(HybridTest, StrippingDeletesTheFiles) {
  const std::string hybrid = build_hybrid_tool_output(base::Json({{"k", 1}}), {{png_b64(), "image/png"}});
  EXPECT_EQ(files(), 1u);
  // The response alone remains, without the "path" and "image_attached" that the writer had added,
  // and the file count falls back to zero.
  EXPECT_EQ(strip_images_from_tool_output(hybrid), R"({"k":1})");
  EXPECT_EQ(files(), 0u);
}

TEST_F(HybridTest, TheStorageFormKeepsReferencesNeverPayloads) {
  const std::string plain = "  no image here \n";
  EXPECT_EQ(sanitize_tool_output_for_storage(plain), plain);
  // The space after the comma shows that JSON without images is not written anew.
  EXPECT_EQ(sanitize_tool_output_for_storage("[1, 2]"), "[1, 2]");

  const std::string inline_image = base::Json({{"shot", 1}, {"base64", png_b64()}}).dump();
  const auto stored = base::Json::parse(sanitize_tool_output_for_storage(inline_image));
  ASSERT_TRUE(stored.contains("parts"));
  const std::string path = stored["parts"][0]["path"];
  // Key order is part of the check: the storage form writes "path" before "mimeType", the hybrid
  // writers the other way round.
  EXPECT_EQ(compact_json(stored["parts"][0]),
            compact_json(base::Json({{"type", "image"}, {"path", path}, {"mimeType", "image/png"}})));
  EXPECT_EQ(stored["response"]["path"], path);
  EXPECT_EQ(stored["response"]["image_attached"], true);
  // Searches the whole output, so a payload left under any key would fail the test.
  EXPECT_EQ(compact_json(stored).find(png_b64()), std::string::npos);
}

}  // namespace
}  // namespace agent::tool_media
