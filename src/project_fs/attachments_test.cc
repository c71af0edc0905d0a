// Chat attachment tags, names and their hydration from GetChatObject.
#include "project_fs/attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "project_fs/project_fs_test_support.h"

namespace project_fs {
namespace {

using namespace attachments;
using testing::read_file;
using testing::write_file;

TEST(ParseFileRefs, Table) {
  // The fourth text yields nothing for several reasons: two blank tags, an absolute path and one
  // that climbs out of the root. In the fifth, the single '>' after "a" spoils the first tag, and
  // scanning goes on to find "ok".
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"look at <<file: .nivra/attachments/photo.png >> and <<file:docs/a.md>>",
       {".nivra/attachments/photo.png", "docs/a.md"}},
      {"<<file:a\\b.txt>>", {"a/b.txt"}},
      {"<<file:x>> <<file:x>>", {"x"}},
      {"<<file:>> <<file:   >> <<file:/etc/passwd>> <<file:../x>>", {}},
      {"<<file:a>b>> <<file:ok>>", {"ok"}},
  };
  for (const auto& [text, refs] : cases) EXPECT_EQ(parse_file_refs(text), refs) << text;
  // As written, for callers that report the paths they refuse.
  EXPECT_EQ(file_ref_tags("<<file:>> <<file: ..\\x >> <<file:/etc/passwd>> <<file:a>> <<file:a>> <<file:../x>>"),
            (std::vector<std::string>{"../x", "/etc/passwd", "a"}));
  EXPECT_TRUE(is_chat_attachment_path("./.nivra/attachments/x"));
  EXPECT_FALSE(is_chat_attachment_path("docs/a.md"));
}

// An attachment tag with a ".." component, however it is written, names no
// place for an attachment: it is in neither list. A project file tag is
// kept as written, to be reported missing.
TEST(SplitChatAttachmentRefs, AttachmentTagsWithAParentComponentAreDropped) {
  // The fourth path would still resolve to a place inside the attachments directory, yet it is
  // dropped too, since the rule looks at components and not at the resolved path. "ok..png" and
  // "..b" merely contain two dots and stay. "../x" does not start with the attachments directory,
  // so it goes to the other list despite its "..".
  const std::vector<std::string> refs = {
      ".nivra/attachments/../../x",
      ".nivra/attachments/a.png",
      ".nivra\\attachments\\..\\y",
      "./.nivra/attachments/a/../b",
      ".nivra/attachments/..",
      ".nivra/attachments/ok..png",
      ".nivra/attachments/..b",
      "../x",
      "docs/a.md",
  };
  const auto [tags, others] = split_chat_attachment_refs(refs);
  EXPECT_EQ(tags, (std::vector<std::string>{".nivra/attachments/a.png", ".nivra/attachments/ok..png",
                                            ".nivra/attachments/..b"}));
  EXPECT_EQ(others, (std::vector<std::string>{"../x", "docs/a.md"}));
}

TEST(SanitizeAttachmentFilename, Table) {
  // Trimming works on the ends of the whole name: "__init__.py" loses its leading underscores but
  // keeps those before ".py", and the one that replaces "?" in the first row stays as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My File?.txt", "My_File_.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"__init__.py", "init__.py"},
      {".env", "env"},
      {"...", "file"},
      {"   ", "file"},
      {"tab\tand  spaces", "tab_and_spaces"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_attachment_filename(in), out) << in;
}

TEST(ChatAttachmentDestPath, TaggedGeneratedAndUniqueNames) {
  {
    // The tagged name is put into the set by hand, as the function does not record it. Index 0 has
    // a tag; index 1 lies beyond the tags, so its name is generated from the key and keeps its
    // capitals.
    std::set<std::string> taken = {"photo.png"};
    const std::vector<std::string> refs = {".nivra/attachments/photo.png"};
    EXPECT_EQ(chat_attachment_dest_path(0, "k1", refs, taken), ".nivra/attachments/photo.png");
    EXPECT_EQ(chat_attachment_dest_path(1, "chat/42/Report.PDF", refs, taken), ".nivra/attachments/Report.PDF");
  }
  {
    // The last parts differ in case only. The second key collides with the first and takes -2
    // while keeping its own capital R; the third finds both earlier names taken and takes -3.
    std::set<std::string> taken;
    EXPECT_EQ(chat_attachment_dest_path(0, "a/report.pdf", {}, taken), ".nivra/attachments/report.pdf");
    EXPECT_EQ(chat_attachment_dest_path(1, "b/Report.pdf", {}, taken), ".nivra/attachments/Report-2.pdf");
    EXPECT_EQ(chat_attachment_dest_path(2, "c/report.pdf", {}, taken), ".nivra/attachments/report-3.pdf");
  }
  {
    // Index 1 is past the only tag, so the name is generated. The lower-case entry in the set, not
    // the tag itself, is what forces the -2.
    std::set<std::string> taken = {"report.pdf"};
    EXPECT_EQ(chat_attachment_dest_path(1, "x/report.pdf", {".nivra/attachments/REPORT.pdf"}, taken),
              ".nivra/attachments/report-2.pdf");
  }
  {
    // Long names fit 255 bytes, cut on a character boundary, extension kept.
    std::set<std::string> taken;
    std::string stem;
    // Each of these characters takes two bytes in UTF-8, so the stem has 400. Beside ".pdf" there
    // is room for 251, and the cut falls back to 250, or 125 whole characters, for a name of 254
    // bytes.
    for (int i = 0; i < 200; ++i) stem += "é";
    const std::string dest = chat_attachment_dest_path(0, "k/" + stem + ".pdf", {}, taken);
    const std::string name = dest.substr(kAttachmentsDir.size());
    EXPECT_LE(name.size(), kMaxFileNameBytes);
    EXPECT_TRUE(name.ends_with("é.pdf"));
    // The same key again needs the counter as well: 255 - 6 leaves 249 bytes, cut back to 248, so
    // the stem loses one more character and the name still fits.
    const std::string second = chat_attachment_dest_path(1, "k/" + stem + ".pdf", {}, taken);
    EXPECT_TRUE(second.ends_with("-2.pdf"));
    EXPECT_LE(second.size() - kAttachmentsDir.size(), kMaxFileNameBytes);
  }
}

class HydrateTest : public ::testing::Test, public testing::ProjectFsFixture {
 protected:
  // Prepares one successful download with the given bytes. Tests call it once for each expected
  // fetch, in the order of the media keys.
  void object(const std::string& content) {
    proto::GetChatObjectResponse r;
    r.set_content(content);
    fake_.push("GetChatObject", test_support::Reply::message(r));
  }
  // Runs the asynchronous hydration to its end, so that a test can check the result directly.
  base::Result<void> hydrate(std::vector<std::string> keys, std::vector<std::string> refs) {
    return runtime::testing::run([&]() { return fs_->hydrate_chat_attachments_into(work_, keys, refs); });
  }
  // Only the path is set here; tests that start from an empty directory create it themselves.
  std::filesystem::path work_ = root() / "scratch";
};

TEST_F(HydrateTest, WritesTaggedAndGeneratedNames) {
  std::filesystem::create_directories(work_);
  // Two replies are enough for three keys, because the blank key fetches nothing. The first key
  // pairs with the only tag, and the last gets a name generated from its final part.
  object("png bytes");
  object("pdf bytes");
  ASSERT_TRUE(hydrate({"k1", "  ", "chat/42/Report.PDF"}, {".nivra/attachments/photo.png"}));
  EXPECT_EQ(read_file(work_ / ".nivra/attachments/photo.png"), "png bytes");
  EXPECT_EQ(read_file(work_ / ".nivra/attachments/Report.PDF"), "pdf bytes");
}

TEST_F(HydrateTest, CountsAndEmptyObjectsFail) {
  std::filesystem::create_directories(work_);
  // The blank key is not counted, which is why the message speaks of one media key although two
  // are passed.
  auto too_few = hydrate({"k1", "  "}, {".nivra/attachments/a", ".nivra/attachments/b"});
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().to_string(), "chat attachment tags (2) exceed media keys (1)");
  auto none = hydrate({}, {".nivra/attachments/a"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "chat attachment tags present but message has no media keys");
  // With neither keys nor tags there is nothing to do, and that is a success.
  EXPECT_TRUE(hydrate({}, {}));
  // The download itself succeeds here but brings no bytes, which counts as a failure that names
  // the key.
  object("");
  auto empty = hydrate({"k-empty"}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "chat object 'k-empty' is empty");
}

// An attachment is fetched once per directory and name: what is there
// already stays as it is, and its object is not asked for again, so a store
// that cannot give it any more does not fail the run.
TEST_F(HydrateTest, ExistingFilesAreNeverFetchedAgainNorOverwritten) {
  write_file(work_ / ".nivra/attachments/report.pdf", "an earlier run's report");
  write_file(work_ / ".nivra/attachments/tagged.png", "kept");
  // From here on any fetch would fail, so a successful hydration below shows that the files on
  // disk were enough.
  fake_.set_default("GetChatObject", test_support::Reply::status(grpc::StatusCode::NOT_FOUND, "gone"));
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> refs;
  };
  // A generated name, a tagged one, and both together. The cases share one directory, so the
  // checks after the loop cover the effect of all three runs.
  const Case cases[] = {
      {{"k/report.pdf"}, {}},
      {{"k-tag"}, {".nivra/attachments/tagged.png"}},
      {{"k-tag", "k/report.pdf"}, {".nivra/attachments/tagged.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.back());
    auto hydrated = hydrate(c.keys, c.refs);
    ASSERT_TRUE(hydrated) << hydrated.error().to_string();
  }
  EXPECT_EQ(read_file(work_ / ".nivra/attachments/report.pdf"), "an earlier run's report");
  EXPECT_EQ(read_file(work_ / ".nivra/attachments/tagged.png"), "kept");
  // A file already on disk must not count as a taken name. Otherwise a repeated run would move on
  // to report-2.pdf and fetch the same attachment again.
  EXPECT_FALSE(testing::path_exists(work_ / ".nivra/attachments/report-2.pdf"));
  EXPECT_TRUE(fake_.requests("GetChatObject").empty());

  // A new name is fetched; a failed fetch of it still fails.
  auto missing = hydrate({"k/report.pdf", "k/new.txt"}, {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), ::testing::StartsWith("download chat object 'k/new.txt': "));
  // The one request is for new.txt; report.pdf is present and was passed over even though it comes
  // first in the same call.
  EXPECT_EQ(fake_.requests("GetChatObject").size(), 1u);
}

// The tags of a message as the run takes them: one with a ".." component is
// dropped, and the others are written.
TEST_F(HydrateTest, AnAttachmentTagWithAParentComponentIsDroppedAndTheOthersAreWritten) {
  std::filesystem::create_directories(work_);
  // The two bad tags differ in their separators. file_ref_tags turns the backslashes, so both
  // reach the split in the same form.
  const std::string text =
      "see <<file:.nivra/attachments/../../x>> <<file:.nivra\\attachments\\..\\..\\y>> and "
      "<<file:.nivra/attachments/photo.png>>";
  // file_ref_tags applies no scoping, so the dropping seen here is the work of the split alone.
  auto tags = split_chat_attachment_refs(file_ref_tags(text)).first;
  EXPECT_EQ(tags, (std::vector<std::string>{".nivra/attachments/photo.png"}));
  object("png bytes");
  object("other bytes");
  // With the bad tags gone, photo.png moves up to index 0 and pairs with k1. The second key has no
  // tag left and gets its name from its last part, k2.txt.
  auto hydrated = hydrate({"k1", "chat/k2.txt"}, tags);
  ASSERT_TRUE(hydrated) << hydrated.error().to_string();
  EXPECT_EQ(read_file(work_ / ".nivra/attachments/photo.png"), "png bytes");
  EXPECT_EQ(read_file(work_ / ".nivra/attachments/k2.txt"), "other bytes");
  // Resolved against the work directory, the dropped paths would climb two levels and land at its
  // top as x and y. The check under root() looks one level higher for x.
  EXPECT_FALSE(testing::path_exists(work_ / "x"));
  EXPECT_FALSE(testing::path_exists(root() / "x"));
  EXPECT_FALSE(testing::path_exists(work_ / "y"));
}

}  // namespace
}  // namespace project_fs
