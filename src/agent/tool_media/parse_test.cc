/*
 * Checks how images leave a tool output and what text stays behind, mostly through
 * parse_tool_output_for_images and in places through the parse helpers directly. The ParseTest
 * cases work with real files: they store an image or let the parser store one, then compare the
 * returned parts, paths and remaining text. The ParseRulesTest cases need no stored file and cover
 * path names, note merging and the conversion to and from model messages. Expected JSON is
 * compared as dumped text, so the fields that stay count as much as the images found.
 */
#include "agent/tool_media/parse.h"

#include <gtest/gtest.h>

#include "agent/tool_media/store.h"
#include "agent/tool_media/testing.h"

namespace agent::tool_media {
namespace {

namespace fs = std::filesystem;
using testing::jpeg_b64;
using testing::png_b64;

class ParseTest : public testing::WithHome {};

// Whitespace alone comes back as an empty string, while prose without an image keeps its outer
// spaces and newline. Trimming therefore must not leak into the returned text. The count of zero
// files shows that neither input wrote anything to the store.
TEST_F(ParseTest, PlainTextAndEmptyOutputs) {
  EXPECT_EQ(parse_tool_output_for_images("  \n ").text, "");
  const auto prose = parse_tool_output_for_images("  just prose, no images \n");
  EXPECT_EQ(prose.text, "  just prose, no images \n");
  EXPECT_TRUE(prose.images.empty());
  EXPECT_EQ(files(), 0u);
}

TEST_F(ParseTest, HybridOutputsLoadTheirParts) {
  // The image is stored first because load_image_part_from_path accepts only paths below the
  // tool-media directory. A made-up path would yield no image.
  const auto path = *store::store_tool_image_base64(png_b64(), "image/png");
  base::Json hybrid = {{"response", "the page"},
                       {"parts", {{{"type", "image"}, {"mimeType", "image/png"}, {"path", path}}}}};
  const auto parsed = parse_tool_output_for_images(hybrid.dump());
  EXPECT_EQ(parsed.text, "the page");
  ASSERT_EQ(parsed.images.size(), 1u);
  EXPECT_EQ(parsed.images[0].path, path);
  // The data was read back from the file and encoded again, so equality shows that the bytes
  // survive the decode on storing and the encode on loading.
  EXPECT_EQ(parsed.images[0].data, png_b64());

  // No response: the tool's own elements of "parts" stay; only images leave.
  base::Json own = {{"items", 2}, {"parts", {{{"name", "row"}}, {{"type", "image"}, {"path", path}}}}};
  const auto kept = parse_tool_output_for_images(own.dump());
  ASSERT_EQ(kept.images.size(), 1u);
  // The image element is gone from "parts" and its path moves to the top level beside
  // "image_attached", while the "row" element and "items" stay as they were.
  EXPECT_EQ(
      kept.text,
      base::Json({{"items", 2}, {"parts", {{{"name", "row"}}}}, {"image_attached", true}, {"path", path}}).dump());

  // No response and no image in "parts": not a hybrid output; the data is untouched.
  const std::string rows = R"({"parts":[{"name":"row"}]})";
  const auto untouched = parse_tool_output_for_images(rows);
  EXPECT_TRUE(untouched.images.empty());
  EXPECT_EQ(untouched.text, rows);
}

TEST_F(ParseTest, LegacyBrowserAndBase64Fields) {
  base::Json legacy = {{"base64", png_b64()}, {"mimeType", "image/png"}, {"url", "https://x"}};
  const auto parsed = parse_tool_output_for_images(legacy.dump());
  ASSERT_EQ(parsed.images.size(), 1u);
  ASSERT_TRUE(parsed.images[0].path.has_value());
  // The base64 field is dropped from the text and the path of the newly stored file stands in for
  // it; unrelated fields such as "url" are kept.
  EXPECT_EQ(
      parsed.text,
      base::Json(
          {{"url", "https://x"}, {"mimeType", "image/png"}, {"image_attached", true}, {"path", *parsed.images[0].path}})
          .dump());

  // 63 characters, or no signature: stays text.
  base::Json short_one = {{"base64", png_b64().substr(0, 63)}};
  EXPECT_TRUE(parse_tool_output_for_images(short_one.dump()).images.empty());
  // Each of the two inputs breaks one condition only: the 63 characters start with the PNG
  // signature but are one short of 64, and these 80 are long enough but start with no image
  // signature.
  base::Json no_signature = {{"data", std::string(80, 'A')}};
  EXPECT_TRUE(parse_tool_output_for_images(no_signature.dump()).images.empty());

  base::Json field = {{"data", jpeg_b64()}, {"mime_type", "image/jpeg"}, {"w", 3}};
  const auto stripped = parse_tool_output_for_images(field.dump());
  ASSERT_EQ(stripped.images.size(), 1u);
  EXPECT_EQ(stripped.images[0].media_type, ImageType::Jpeg);
  // The extension follows from the declared type when the file is stored. It matters later, since
  // loading by path takes the type from the file name before any fallback.
  EXPECT_EQ(fs::path(*stripped.images[0].path).extension(), ".jpg");
}

TEST_F(ParseTest, PathBackedJsonAndNotesFromTrailingProse) {
  const auto path = *store::store_tool_image_base64(png_b64(), "image/png");
  base::Json shot = {{"window_id", 4}, {"path", path}, {"nivra_notes", "earlier"}};
  // The text is a JSON object followed by prose, so it does not parse as one JSON value. The prose
  // is trimmed and joined to the existing note with a blank line: "earlier" and "later note"
  // become "earlier\n\nlater note".
  const auto parsed = parse_tool_output_for_images(shot.dump() + "\n  later note ");
  ASSERT_EQ(parsed.images.size(), 1u);
  EXPECT_EQ(parsed.text,
            base::Json({{"window_id", 4}, {"path", path}, {"nivra_notes", "earlier\n\nlater note"}}).dump());

  // A file whose name says no type takes the declared one. The response's
  // own type replaces the object's only when it is text naming a known type.
  const fs::path unnamed = media_dir() / "shot-unnamed";
  // The copy stays inside the media directory, so it may be loaded, but has no extension to give a
  // type. Its bytes are still PNG, yet the cases expect JPEG or WebP: the type comes from the
  // declaration and not from the content.
  fs::copy_file(path, unnamed);
  struct Case {
    const char* label;
    base::Json response_type;  // null: none
    ImageType want;
  };
  const std::vector<Case> cases = {
      {"no own type", nullptr, ImageType::Jpeg},
      {"own known type", "image/webp", ImageType::Webp},
      {"own unknown type", "image/x-unknown", ImageType::Jpeg},
      {"own type not text", 7, ImageType::Jpeg},
  };
  for (const Case& c : cases) {
    base::Json response = {{"path", unnamed.string()}};
    // A null type leaves the key out altogether, so the first case tests a missing "mimeType" and
    // not one that is present with a null value.
    if (!c.response_type.is_null()) response["mimeType"] = c.response_type;
    base::Json typed = {{"mimeType", "image/jpeg"}, {"response", response}};
    const auto images = parse::parse_path_backed_tool_json(typed);
    ASSERT_TRUE(images.has_value()) << c.label;
    ASSERT_EQ(images->images.size(), 1u) << c.label;
    EXPECT_EQ(images->images[0].media_type, c.want) << c.label;
  }

  // A path that looks like an image but is missing is skipped.
  base::Json gone = {{"path", (media_dir() / "gone.png").string()}};
  EXPECT_TRUE(parse_tool_output_for_images(gone.dump()).images.empty());
}

TEST_F(ParseTest, DataUrlsAndRawRunsInText) {
  const std::string text =
      "first data:image/png;base64," + png_b64() + " then 'data:image/jpeg;base64," + jpeg_b64() + "' end";
  const auto parsed = parse_tool_output_for_images(text);
  ASSERT_EQ(parsed.images.size(), 2u);
  EXPECT_EQ(parsed.images[0].media_type, ImageType::Png);
  EXPECT_EQ(parsed.images[1].media_type, ImageType::Jpeg);
  // Only the data URL itself is replaced: the quotes around the second one and the words between
  // the two remain in place.
  EXPECT_EQ(parsed.text, "first [image attached] then '[image attached]' end");

  // A payload under 32 bytes ends the scan: the later data URL stays.
  const std::string stops = "a data:image/png;base64,abc b data:image/png;base64," + png_b64();
  const auto stopped = parse::parse_data_urls_in_text(stops);
  // The first payload has 3 characters, so the scan stops before it has taken an image. Without an
  // image the result is nothing, not a parsed value with an empty list.
  EXPECT_FALSE(stopped.has_value());

  // Raw runs: the PNG pass comes first, whatever the order in the text.
  const std::string raw = "jpeg " + jpeg_b64() + " ;\npng " + png_b64().substr(0, 40) + "\r\n" + png_b64().substr(40);
  const auto runs = parse_tool_output_for_images(raw);
  ASSERT_EQ(runs.images.size(), 2u);
  EXPECT_EQ(runs.images[0].media_type, ImageType::Png);
  // The PNG text was split after 40 characters by a line break. The returned data is joined again
  // without the break, and a single marker replaces both halves in the text.
  EXPECT_EQ(runs.images[0].data, png_b64());
  EXPECT_EQ(runs.text, "jpeg [image attached] ;\npng [image attached]");
}

TEST(ParseRulesTest, PathHeuristicAndNoteMerging) {
  struct Case {
    const char* path;
    bool image;
  };
  // The directory name and the extension match in either case. Only the extension of the last
  // component counts, so "dir.png/file" fails, and ".png" fails because a name that is just a
  // leading dot and letters has no extension.
  for (const Case c : {Case{"/home/u/.nivra/TOOL-MEDIA/x.bin", true}, Case{"shot.PNG", true}, Case{"a.svg", false},
                       Case{".png", false}, Case{"notes.txt", false}, Case{"dir.png/file", false}}) {
    EXPECT_EQ(parse::path_looks_like_tool_image(c.path), c.image) << c.path;
  }
  // Notes need an object to live in, so other values are wrapped first: the number 5 goes under
  // "value" and a string under "text". An existing note that is not text is turned into text, so 7
  // and "n" give "7\n\nn". Blank notes leave the value unchanged.
  EXPECT_EQ(compact_json(parse::merge_notes_into_response(base::Json(5), " n ")), R"({"value":5,"nivra_notes":"n"})");
  EXPECT_EQ(compact_json(parse::merge_notes_into_response(base::Json("s"), "n")), R"({"text":"s","nivra_notes":"n"})");
  EXPECT_EQ(compact_json(parse::merge_notes_into_response(base::Json({{"nivra_notes", 7}}), "n")),
            R"({"nivra_notes":"7\n\nn"})");
  EXPECT_EQ(compact_json(parse::merge_notes_into_response(base::Json({{"a", 1}}), "  ")), R"({"a":1})");
  EXPECT_EQ(parse::merge_text_and_notes("plain", " n "), "plain\n\nn");
  EXPECT_EQ(parse::merge_text_and_notes("  ", " n "), "n");
}

TEST(ParseRulesTest, ImageItemsOfModelMessages) {
  // An item may carry its base64 directly or in a data URL, and the type is then read from the
  // URL. A data URL of another media type gives nothing, and neither does a web address.
  EXPECT_EQ(parse::image_to_tool_part(llm::ImagePart{"image/jpeg", "QUJD", ""})->media_type, ImageType::Jpeg);
  const auto url = parse::image_to_tool_part(llm::ImagePart{"", "", "data:image/webp;base64,QUJD"});
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->data, "QUJD");
  EXPECT_EQ(url->media_type, ImageType::Webp);
  EXPECT_FALSE(parse::image_to_tool_part(llm::ImagePart{"", "", "data:text/plain;base64,QUJD"}).has_value());
  EXPECT_FALSE(parse::image_to_tool_part(llm::ImagePart{"", "", "https://example.com/a.png"}).has_value());

  // This data cannot be decoded, so it cannot be shrunk either. The image is passed on as it came,
  // behind the caption, instead of being dropped.
  const auto message =
      parse::user_message_with_tool_images({ToolImagePart{"not base64!", std::nullopt, ImageType::Gif}});
  const auto& user = std::get<llm::UserMessage>(message);
  ASSERT_EQ(user.content.size(), 2u);
  EXPECT_EQ(std::get<llm::TextPart>(user.content[0]).text, kToolImagesCaption);
  EXPECT_EQ(std::get<llm::ImagePart>(user.content[1]).data, "not base64!");
  EXPECT_EQ(std::get<llm::ImagePart>(user.content[1]).mime_type, "image/gif");
}

}  // namespace
}  // namespace agent::tool_media
