/*
 * Checks the way from a file name to an image in a user message, using real files in temporary
 * directories. The first tests cover type detection and single-file loading with its size, kind
 * and root rules; the later ones check which references end up in the message. Error texts written
 * by the loader itself are compared exactly, while for failures of the open only the failure is
 * checked, since their wording comes from elsewhere.
 */
#include "agent/media/media.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/support/temp_dir.h"

namespace agent::media {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, so nested names such as "shots/a.PNG" work. The stream is
// a temporary that closes at the end of the statement, so the bytes are written before the test
// goes on to read them.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(MediaTypeTest, ByExtensionInLowerCase) {
  struct Case {
    const char* path;
    std::optional<MediaType> type;
  };
  // The entries without a type each break one rule: a dot at the start, a last extension that is
  // not an image, nothing after the dot, no dot, the parent directory, and a non-ASCII letter
  // after "png".
  const Case cases[] = {
      {"photo.JPEG", MediaType::Jpeg},
      {"a/b.jpg", MediaType::Jpeg},
      {"x.PNG", MediaType::Png},
      {"x.gif", MediaType::Gif},
      {"x.webp", MediaType::Webp},
      {"x.heic", MediaType::Heic},
      {"x.HEIF", MediaType::Heif},
      {"x.svg", MediaType::Svg},
      {".png", std::nullopt},
      {"archive.png.txt", std::nullopt},
      {"photo.", std::nullopt},
      {"noext", std::nullopt},
      {"..", std::nullopt},
      {"x.pngé", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_media_type_for_path(c.path), c.type) << c.path;
  EXPECT_EQ(mime_of(MediaType::Svg), "image/svg+xml");
}

TEST(LoadImageTest, SizeCapAndFileKinds) {
  test_support::TempDir dir;
  write(dir.path() / "ok.png", "pngbytes");
  write(dir.path() / "empty.png", "");
  // This file and the next lie on either side of the cap: 10,485,760 bytes load, and one more byte
  // is refused with the real size in the message.
  write(dir.path() / "max.png", std::string(kMaxAttachmentBytes, 'x'));
  write(dir.path() / "over.png", std::string(kMaxAttachmentBytes + 1, 'x'));
  // A directory can be opened for reading, so its image-like name gets it as far as the check for
  // a regular file, which must stop it.
  fs::create_directories(dir.path() / "dir.png");

  EXPECT_EQ(load_image_base64(dir.path(), "ok.png").value(), base::base64_encode("pngbytes"));
  EXPECT_TRUE(load_image_base64(dir.path(), "max.png").has_value());
  EXPECT_EQ(load_image_base64(dir.path(), "empty.png").error().to_string(), "empty file");
  EXPECT_EQ(load_image_base64(dir.path(), "over.png").error().to_string(), "too large (10485761 bytes; max 10485760)");
  EXPECT_EQ(load_image_base64(dir.path(), "dir.png").error().to_string(), "not a regular file");
  EXPECT_FALSE(load_image_base64(dir.path(), "missing.png").has_value());
}

TEST(LoadImageTest, ALinkOutOfTheRootIsNotFollowed) {
  test_support::TempDir outside;
  test_support::TempDir root;
  write(outside.path() / "secret.png", "secret");
  write(root.path() / "inside.png", "inside");
  // The two links differ only in where they lead: this one out of the root, the next to a file
  // beside it. Refusing all links would fail the last check, and following all would fail the
  // first.
  fs::create_symlink(outside.path() / "secret.png", root.path() / "escape.png");
  fs::create_symlink("inside.png", root.path() / "alias.png");
  EXPECT_FALSE(load_image_base64(root.path(), "escape.png").has_value());
  // Tries to leave the root with ".." in the path itself, with no link involved.
  EXPECT_FALSE(load_image_base64(root.path(), "../" + outside.path().filename().string() + "/secret.png").has_value());
  EXPECT_EQ(load_image_base64(root.path(), "alias.png").value(), base::base64_encode("inside"));
}

TEST(UserMessageTest, TextFirstThenEachReadableImageOnce) {
  test_support::TempDir root;
  write(root.path() / "shots/a.PNG", "A");
  write(root.path() / "notes.txt", "text");
  // Of the four references one image remains: the text file has no image type, the third repeats
  // the first, and the last does not exist. None of them makes the call fail.
  const auto message = user_message_with_images("Look at <<file:shots/a.PNG>>", root.path(),
                                                {"shots/a.PNG", "notes.txt", "shots/a.PNG", "missing.png"});
  const auto& user = std::get<llm::UserMessage>(message);
  ASSERT_EQ(user.content.size(), 2u);
  EXPECT_EQ(std::get<llm::TextPart>(user.content[0]).text, "Look at <<file:shots/a.PNG>>");
  const auto& image = std::get<llm::ImagePart>(user.content[1]);
  // The upper-case extension still gives the ordinary MIME type.
  EXPECT_EQ(image.mime_type, "image/png");
  EXPECT_EQ(image.data, base::base64_encode("A"));
}

TEST(UserMessageTest, FileReferencesOfTheTextWhenImagesAreOn) {
  test_support::TempDir root;
  write(root.path() / "shots/a.PNG", "A");
  write(root.path() / "notes.txt", "text");
  const std::string text = "Look at <<file:shots/a.PNG>> and <<file:notes.txt>>";
  // No list is passed here; the references come out of the text. Both files exist, so "notes.txt"
  // is left out for its type and not because it could not be read.
  const auto message = user_message_with_images_if(text, root.path(), true);
  const auto& on = std::get<llm::UserMessage>(message);
  ASSERT_EQ(on.content.size(), 2u);
  EXPECT_EQ(std::get<llm::ImagePart>(on.content[1]).mime_type, "image/png");
  // Either condition is enough to leave the text alone: images switched off here, no root on the
  // next line. In both cases the markers stay in the text as plain words.
  EXPECT_EQ(std::get<llm::UserMessage>(user_message_with_images_if(text, root.path(), false)).content.size(), 1u);
  EXPECT_EQ(std::get<llm::UserMessage>(user_message_with_images_if(text, std::nullopt, true)).content.size(), 1u);
}

}  // namespace
}  // namespace agent::media
