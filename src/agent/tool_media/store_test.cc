/*
 * Runs the store against real files under a HOME made fresh for each test, so the entries counted
 * by files() are the test's own. A test stores payloads through store_tool_image_base64 and then
 * looks at the directory or at the returned path. Storing is tracked only inside a TrackerBinding
 * block, and each such block closes before anything is awaited. What is stored outside a block
 * belongs to no run, so it serves as the control that a purge must leave alone.
 */
#include "agent/tool_media/store.h"

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/tool_media/testing.h"
#include "runtime/testing.h"
#include "runtime/timer.h"

namespace agent::tool_media::store {
namespace {

namespace fs = std::filesystem;
using testing::WithHome;

class StoreTest : public WithHome {};

// The name's extension is the only record of the type that a later load has, so the mapping
// matters beyond looks. Matching is exact: "image/JPEG" differs from "image/jpeg" in case and
// falls to ".png", as do a type without its own extension and an empty one. "image/jpg" is
// accepted here although image_type_from_mime refuses it.
TEST_F(StoreTest, ExtensionsFollowTheMimeType) {
  struct Case {
    const char* mime;
    const char* ext;
  };
  for (const Case c :
       {Case{"image/jpeg", ".jpg"}, Case{"image/jpg", ".jpg"}, Case{"image/gif", ".gif"}, Case{"image/webp", ".webp"},
        Case{"image/JPEG", ".png"}, Case{"image/svg+xml", ".png"}, Case{"", ".png"}}) {
    const auto path = store_tool_image_base64(testing::png_b64(), c.mime);
    ASSERT_TRUE(path.has_value()) << c.mime;
    EXPECT_EQ(fs::path(*path).extension(), c.ext) << c.mime;
    EXPECT_EQ(fs::path(*path).parent_path(), media_dir());
    EXPECT_TRUE(is_tool_media_path(*path));
  }
}

TEST_F(StoreTest, PayloadRules) {
  // Line breaks around the payload are tolerated; the same break after the eighth character,
  // inside the payload, is an error.
  EXPECT_TRUE(store_tool_image_base64("\n" + testing::png_b64() + "\n", "image/png").has_value());
  const std::string b64 = testing::png_b64();
  const auto inner_break = store_tool_image_base64(b64.substr(0, 8) + "\n" + b64.substr(8), "image/png");
  ASSERT_FALSE(inner_break.has_value());
  EXPECT_TRUE(inner_break.error().to_string().starts_with("base64 decode: ")) << inner_break.error().to_string();
  // Seven characters without the closing "=" are not a whole number of four-character groups,
  // which strict decoding refuses.
  EXPECT_TRUE(store_tool_image_base64("aGVsbG8", "image/png").error().to_string().starts_with("base64 decode: "));
  EXPECT_EQ(store_tool_image_base64("", "image/png").error().to_string(), "empty image");

  // The limit counts decoded bytes, not base64 characters: 10485760 bytes pass although their
  // encoding is 13981016 characters long, and one byte more fails.
  const std::string max(kMaxImageBytes, 'x');
  EXPECT_TRUE(store_tool_image_base64(base::base64_encode(max), "image/png").has_value());
  EXPECT_EQ(store_tool_image_base64(base::base64_encode(max + "x"), "image/png").error().to_string(),
            "image too large (10485761 bytes; max 10485760)");
}

TEST_F(StoreTest, NoHomeMeansNothingIsStoredOrRecognised) {
  ::setenv("HOME", "", 1);
  // The account database may still name a home; only an empty answer counts.
  if (!tool_media_dir()) {
    EXPECT_EQ(store_tool_image_base64(testing::png_b64(), "image/png").error().to_string(), "no home dir");
    EXPECT_FALSE(is_tool_media_path("/x"));
    // With a ttl of zero even a young file could count as expired, so the zero result comes from
    // having no directory to sweep.
    EXPECT_EQ(purge_expired_tool_media(std::chrono::seconds(0)), 0u);
  }
}

TEST_F(StoreTest, ARunScopePurgesWhatItStoredAlsoWhenAborted) {
  const auto outside = store_tool_image_base64(testing::png_b64(), "image/png");  // no tracker: stays
  ASSERT_TRUE(outside.has_value());

  // The lambda captures nothing: parameters are copied into the coroutine's frame, while captures
  // would stay in the lambda object and could die before the body resumes. `stored` is a plain
  // pointer, so the flag must outlive the run.
  const auto run_body = [](Tracker tracker, bool* stored) -> runtime::Task<void> {
    {
      TrackerBinding bind(tracker);
      *stored = store_tool_image_base64(testing::png_b64(), "image/png").has_value();
    }
    co_return;
  };
  bool stored = false;
  runtime::testing::run([&]() -> runtime::Task<void> {
    Tracker tracker = new_tracker();
    // The scope and the body get the same tracker: the body's binding fills the set and the scope
    // empties it when the body completes.
    co_await scope_tool_media(tracker, run_body(tracker, &stored));
  });
  EXPECT_TRUE(stored);
  EXPECT_EQ(files(), 1u);  // only the untracked one

  // Aborted: the scope's frame is destroyed before the body finishes.
  {
    Tracker tracker = new_tracker();
    {
      TrackerBinding bind(tracker);
      ASSERT_TRUE(store_tool_image_base64(testing::png_b64(), "image/png").has_value());
    }
    // Creating the scope must purge nothing, hence two files inside the block. It is never
    // awaited; leaving the block destroys it, and that alone has to bring the count back to one.
    auto scope = scope_tool_media(tracker, [](Tracker) -> runtime::Task<void> { co_return; }(tracker));
    EXPECT_EQ(files(), 2u);
  }
  EXPECT_EQ(files(), 1u);
  EXPECT_TRUE(fs::exists(*outside));

  // Aborted while the body waits.
  runtime::testing::run([&]() -> runtime::Task<void> {
    Tracker tracker = new_tracker();
    {
      TrackerBinding bind(tracker);
      (void)store_tool_image_base64(testing::png_b64(), "image/png");
    }
    // An hour's sleep cannot end during the test, so only the abort can finish this run.
    auto forever = []() -> runtime::Task<void> { co_await runtime::sleep_for(std::chrono::hours(1)); };
    auto handle = runtime::spawn(co_await asio::this_coro::executor, scope_tool_media(tracker, forever()));
    // Yielding gives the spawned task a turn to reach its sleep, so the abort meets a suspended
    // body and not an unstarted one.
    co_await runtime::testing::yield();
    EXPECT_EQ(files(), 2u);
    handle.abort();
    // Joining waits for the aborted task to end; counting files before that could still see the
    // tracked one.
    co_await handle.join();
  });
  EXPECT_EQ(files(), 1u);
}

TEST_F(StoreTest, OnlyFilesOfTheDirectoryAreDeleted) {
  test_support::TempDir project;
  const fs::path own = project.path() / "shot.png";
  std::ofstream(own) << "mine";
  remove_tool_media_file(own.string());
  EXPECT_TRUE(fs::exists(own));

  // A link planted in the directory that leads out: the target survives.
  fs::create_directories(media_dir());
  // The link's own name lies in the directory, but the resolved path is the project's file, and
  // the resolved path decides.
  fs::create_symlink(own, media_dir() / "planted.png");
  remove_tool_media_file((media_dir() / "planted.png").string());
  EXPECT_TRUE(fs::exists(own));

  const auto path = store_tool_image_base64(testing::png_b64(), "image/png");
  Tracker tracker = new_tracker();
  {
    TrackerBinding bind(tracker);
    // The file was stored with no binding in force, so it has to be tracked by hand before its
    // removal can be seen to empty the set.
    track_stored_path(*path);
    remove_tool_media_file(*path);
    remove_tool_media_file(*path);  // gone: silent
  }
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_TRUE(tracker->paths.empty());

  // A sibling whose name only begins like the directory is not inside it.
  const fs::path sibling = home_.path() / ".nivra" / "tool-media-old" / "x.png";
  // As plain text "tool-media-old" starts with "tool-media"; comparing whole path components keeps
  // the two apart.
  fs::create_directories(sibling.parent_path());
  std::ofstream(sibling) << "x";
  EXPECT_FALSE(is_tool_media_path(sibling.string()));
  // The directory reached through a link is the same directory.
  fs::create_directory_symlink(media_dir(), home_.path() / "link");
  // Stored under the real directory but asked about through the link, so both sides must be
  // resolved before they are compared.
  const auto again = store_tool_image_base64(testing::png_b64(), "image/png");
  EXPECT_TRUE(is_tool_media_path((home_.path() / "link" / fs::path(*again).filename()).string()));
}

// Sets both file times to `seconds_ago` before now; a negative value puts them in the future. A
// link is aged itself, not its target. The function returns void because ASSERT_EQ needs that, and
// a failure there leaves only this helper, not the calling test.
void age(const fs::path& path, double seconds_ago) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  const double when = static_cast<double>(times[0].tv_sec) - seconds_ago;
  times[0].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(StoreTest, TheSweepRemovesOnlyExpiredRegularFiles) {
  EXPECT_EQ(purge_expired_tool_media(std::chrono::seconds(3600)), 0u);  // no directory yet
  const auto old_one = store_tool_image_base64(testing::png_b64(), "image/png");
  const auto fresh = store_tool_image_base64(testing::png_b64(), "image/png");
  const auto future = store_tool_image_base64(testing::png_b64(), "image/png");
  // Against a ttl of 3600 seconds this file is 7200 seconds old and expires. The one dated 7200
  // seconds ahead has a negative age, which must not be taken for a huge one.
  age(*old_one, 7200);
  age(*future, -7200);
  fs::create_directories(media_dir() / "sub");
  // The subdirectory and the link are aged past the ttl too, so they survive because of their kind
  // and not their age.
  age(media_dir() / "sub", 7200);
  fs::create_symlink("/etc/hostname", media_dir() / "link.png");
  age(media_dir() / "link.png", 7200);
  EXPECT_EQ(purge_expired_tool_media(std::chrono::seconds(3600)), 1u);
  EXPECT_FALSE(fs::exists(*old_one));
  EXPECT_TRUE(fs::exists(*fresh));
  EXPECT_TRUE(fs::exists(*future));
  EXPECT_TRUE(fs::exists(media_dir() / "sub"));
  EXPECT_TRUE(fs::is_symlink(media_dir() / "link.png"));
}

TEST_F(StoreTest, LoadingReadsOnlyUsableStoredFiles) {
  const auto path = store_tool_image_base64(testing::png_b64(), "image/jpeg");
  // The bytes open like a PNG and the fallback says Png, yet Jpeg must come back: the extension
  // wins over both.
  const auto part = load_image_part_from_path(*path, ImageType::Png);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->data, testing::png_b64());
  EXPECT_EQ(part->media_type, ImageType::Jpeg);  // from the ".jpg" name
  EXPECT_EQ(part->path, *path);

  std::ofstream(media_dir() / "empty.png").flush();
  EXPECT_FALSE(load_image_part_from_path((media_dir() / "empty.png").string(), ImageType::Png).has_value());
  // One byte over the limit, written directly because the store itself would refuse to create such
  // a file.
  std::ofstream(media_dir() / "big.png") << std::string(kMaxImageBytes + 1, 'x');
  EXPECT_FALSE(load_image_part_from_path((media_dir() / "big.png").string(), ImageType::Png).has_value());
  test_support::TempDir project;
  std::ofstream(project.path() / "gen.png") << "x";
  EXPECT_FALSE(load_image_part_from_path((project.path() / "gen.png").string(), ImageType::Png).has_value());
}

TEST_F(StoreTest, PathsAnOutputRefersTo) {
  const auto a = *store_tool_image_base64(testing::png_b64(), "image/png");
  const auto b = *store_tool_image_base64(testing::png_b64(), "image/png");
  base::Json value = base::Json::object();
  // Each entry tries one rule: padding around a path is trimmed, `a` named twice is reported once,
  // the number 7 is skipped, and a path outside the directory is left out.
  value["path"] = "  " + a + " ";
  value["paths"] = base::Json::array({a, 7, "/project/file.png"});
  value["parts"] = base::Json::array({base::Json{{"type", "image"}, {"path", b}}});
  // Fresh names come in no promised order, so the expected list is sorted just as the result is.
  std::vector<std::string> expected = {a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(collect_tool_media_paths_from_output(value.dump()), expected);
  EXPECT_EQ(collect_tool_media_paths_from_output(value.dump() + " and then prose"), expected);
  EXPECT_TRUE(collect_tool_media_paths_from_output("plain prose").empty());
  purge_tool_media_from_output(value.dump());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

}  // namespace
}  // namespace agent::tool_media::store
