/*
 * Tests zip extraction and the catalog cache on real temporary directories. The SkillZip tests
 * build archives in memory, some with false sizes or hostile names, and compare the extractor's
 * outcome text and the files it left. The SkillCacheTest cases queue replies on a fake manager,
 * run ensure_skill to its end, then check the directory, the sidecar and the number of download
 * attempts. Replies must be queued before the call that uses them, and the state in root_ carries
 * over from one call to the next within a test.
 */
#include "skills/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "runtime/testing.h"
#include "skills/skill_zip.h"
#include "skills/zip_test_support.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace skills {
namespace {

namespace fs = std::filesystem;
using test_support::FakeWorkspaceManager;
using test_support::Reply;
using testing::libzip_archive;
using testing::raw_archive;
using testing::RawEntry;
using testing::ZipFile;

// Has a non-blank body on purpose: cache_fresh refuses a SKILL.md whose body is blank, so a copy
// made from this text counts as valid.
constexpr std::string_view kSkillMd = "---\nname: seo\ndescription: SEO audits.\n---\nAudit the site.\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the nine permission bits, so the file type in st_mode does not disturb comparisons. A path
// that cannot be read leaves the zeroed struct and gives 0, which matches no mode expected here.
uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// What extraction made of an archive: "ok" or the error's whole chain.
std::string extract(const std::string& zip, const fs::path& dir) {
  auto done = extract_skill_zip(zip, dir);
  return done ? "ok" : done.error().to_string();
}

TEST(SkillZip, EntryPathsAndModes) {
  // Dot and empty segments drop out. A backslash is an ordinary character of the name, not a
  // separator.
  EXPECT_EQ(sanitize_skill_file_path("./a//b"), "a/b");
  EXPECT_EQ(sanitize_skill_file_path("a\\b"), "a\\b");
  struct ModeCase {
    std::string name;
    std::optional<uint32_t> recorded;
    uint32_t written;
  };
  // Group and other write bits are cleared: 0666 becomes 0644 and 0660 becomes 0640. Under the
  // top-level scripts/ a file with no execute bit, or no recorded mode, is written as 0755, while
  // 0700 stays as it is. The rule looks at the first segment, so docs/scripts/x keeps 0600.
  const std::vector<ModeCase> cases = {
      {"scripts/run.sh", 0644, 0755},
      {"scripts/keep.sh", 0700, 0700},
      {"README.md", std::nullopt, 0644},
      {"scripts/bare", std::nullopt, 0755},
      {"docs/scripts/x", 0600, 0600},
      {"setuid", 04755, 0755},
      // Nobody else may change downloaded code.
      {"shared.md", 0666, 0644},
      {"scripts/open.sh", 0777, 0755},
      {"scripts/group.sh", 0664, 0755},
      {"open/dir/x", 0660, 0640},
  };
  std::vector<ZipFile> files;
  for (const ModeCase& c : cases) files.push_back({c.name, "x", c.recorded});
  // A directory entry, placed after files of the same directory: extraction must accept it
  // although scripts/ is already there.
  files.push_back({"scripts/", "", std::nullopt});
  test_support::TempDir dir;
  ASSERT_EQ(extract(libzip_archive(files), dir.path()), "ok");
  for (const ModeCase& c : cases) EXPECT_EQ(mode_of(dir.path() / c.name), c.written) << c.name;
  // Directories made under a permissive file-creation mask are closed too.
  const mode_t old_mask = ::umask(0);
  test_support::TempDir open_mask;
  const auto made = extract(libzip_archive({{"deep/er/x", "x", 0644}}), open_mask.path());
  ::umask(old_mask);
  // The mask belongs to the whole process and is put back before this assertion, because a failing
  // ASSERT leaves the test at once.
  ASSERT_EQ(made, "ok");
  EXPECT_EQ(mode_of(open_mask.path() / "deep"), 0755u);
  EXPECT_EQ(mode_of(open_mask.path() / "deep/er"), 0755u);

  // Recorded modes by host system: Unix, MS-DOS (directory, read-only), other.
  EXPECT_EQ(recorded_mode(0, 3), std::nullopt);
  // The Unix mode is the upper 16 bits of the attributes. 0106755 carries setuid and setgid
  // (06000), which are dropped, leaving 0100755.
  EXPECT_EQ(recorded_mode(0106755u << 16, 3), 0100755u);
  EXPECT_EQ(recorded_mode(0x10, 0), 040775u);
  EXPECT_EQ(recorded_mode(0x01, 0), 0100444u);
  EXPECT_EQ(recorded_mode(0x20, 0), 0100664u);
  // For another host the upper half decides: 0x20 leaves it zero and gives no mode, while 0100640
  // there is taken as a Unix mode.
  EXPECT_EQ(recorded_mode(0x20, 10), std::nullopt);
  EXPECT_EQ(recorded_mode(0100640u << 16, 10), 0100640u);
}

TEST(SkillZip, RefusesWhatWouldLeaveOrLie) {
  struct Case {
    std::vector<RawEntry> entries;
    std::string outcome;
  };
  const std::string nine_mib(9u << 20, '\0');
  // The last number, where given, is the size the entry claims. `small` and `stored` hold 11 bytes
  // and claim 10; `big` holds 9 MiB under the same claim. `huge` holds one byte but claims 8 MiB +
  // 1, so the claim alone gets it refused.
  const std::vector<Case> cases = {
      {{{"../x", "x"}}, "unsafe zip entry path `../x`"},
      {{{"/etc/x", "x"}}, "unsafe zip entry path `/etc/x`"},
      {{{"   ", "x"}}, "unsafe zip entry path `   `"},
      {{{".", "x"}}, "unsafe zip entry path `.`"},
      {{{"a/../../x", "x"}}, "unsafe zip entry path `a/../../x`"},
      {{{"big", nine_mib, true, 10}}, "zip entry `big` lied about its size"},
      {{{"small", "eleven byte", true, 10}}, "zip entry `small` lied about its size"},
      {{{"stored", "eleven byte", false, 10}}, "zip entry `stored` lied about its size"},
      {{{"huge", "x", true, (8u << 20) + 1}}, "zip entry `huge` exceeds size cap"},
  };
  for (const Case& c : cases) {
    // Extracted one level down, so an escape would land in a directory of
    // this test's own and nothing else on the machine can fake one.
    test_support::TempDir outer;
    const fs::path dir = outer.path() / "skill";
    fs::create_directory(dir);
    EXPECT_EQ(extract(raw_archive(c.entries), dir), c.outcome);
    // From outer/skill both `../x` and `a/../../x` resolve to outer/x, so this is where those two
    // would show up.
    EXPECT_FALSE(fs::exists(outer.path() / "x"));
  }
  test_support::TempDir dir;
  // rfind from position 0 can match only at the start, so the prefix is pinned and the rest of the
  // message is left free.
  EXPECT_EQ(extract("not a zip", dir.path()).rfind("open skill zip: ", 0), 0u);
}

TEST(SkillZip, NamesDuplicatesAndExactCaps) {
  test_support::TempDir dir;
  const std::string eight_mib(8u << 20, 'a');
  // Of two entries with one name the later wins. Byte 0x82 is é in code page 437, so the file
  // appears under its UTF-8 name, bytes C3 A9. `exact` sits right on the 8 MiB entry cap and must
  // pass.
  ASSERT_EQ(extract(raw_archive({{"./a/./b.txt", "b"},
                                 {"dup.txt", "first"},
                                 {"dup.txt", "second"},
                                 {"caf\x82.txt", "cp437"},
                                 {"exact", eight_mib, true}}),
                    dir.path()),
            "ok");
  EXPECT_EQ(slurp(dir.path() / "a/b.txt"), "b");
  EXPECT_EQ(slurp(dir.path() / "dup.txt"), "second");
  EXPECT_EQ(slurp(dir.path() / "caf\xC3\xA9.txt"), "cp437");
  EXPECT_EQ(fs::file_size(dir.path() / "exact"), 8u << 20);

  // Sixteen entries of 8 MiB are exactly the total cap; one byte more is not.
  std::vector<RawEntry> total;
  for (int i = 0; i < 16; ++i) total.push_back({"f" + std::to_string(i), eight_mib, true});
  test_support::TempDir full;
  ASSERT_EQ(extract(raw_archive(total), full.path()), "ok");
  // The extra entry is far below the entry cap, so only the total (128 MiB plus one byte) can
  // refuse it.
  total.push_back({"one-more", "x"});
  test_support::TempDir over;
  EXPECT_EQ(extract(raw_archive(total), over.path()), "skill zip total extracted size exceeds cap");
}

// The cache through the fake manager's DownloadSkill.
class SkillCacheTest : public ::testing::Test {
 protected:
  // Set before any test body runs, so it is in place when `ensure` makes its first client.
  SkillCacheTest() { env_.emplace("SECURE", "0"); }

  Reply download(const std::string& zip, const std::string& version) {
    proto::DownloadSkillResponse answer;
    answer.set_zip(zip);
    answer.set_version(version);
    return Reply::message(answer);
  }

  // Makes a new client for each call, so what the tests see carried over is the cache directory
  // and the fake manager's replies and counts.
  std::string ensure(const std::string& slug, const std::string& version) {
    auto client = test_support::fake_manager_client(manager_);
    auto done = runtime::testing::run([&]() { return cache::ensure_skill(slug, root_.path(), version, client); });
    return done ? "ok" : done.error().to_string();
  }

  // Looks for temporary siblings left beside a skill, which would have dot names. It does not
  // descend, so the sidecar inside a skill directory is not counted.
  std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Declared first and so destroyed last: the variable stays set while the fake manager is torn
  // down.
  std::optional<test_support::ScopedEnvVar> env_;
  FakeWorkspaceManager manager_;
  test_support::TempDir root_;
};

TEST_F(SkillCacheTest, DownloadsOncePerVersion) {
  manager_.push(
      "DownloadSkill",
      download(libzip_archive({{"SKILL.md", std::string(kSkillMd)}, {"scripts/run.sh", "echo", 0644}}), "v1"));
  EXPECT_EQ(ensure("marketing/seo", "v1"), "ok");
  const fs::path dir = root_.path() / "marketing/seo";
  EXPECT_EQ(cache::read_cached_version(dir), "v1");
  EXPECT_EQ(mode_of(dir / "scripts/run.sh"), 0755u);
  EXPECT_EQ(manager_.requests_as<proto::DownloadSkillRequest>("DownloadSkill")[0].skill(), "marketing/seo");
  // Both calls are answered from disk: the sidecar matches v1, and an empty version accepts any
  // valid copy. The attempt count stays at 1.
  EXPECT_EQ(ensure("marketing/seo", "v1"), "ok");
  EXPECT_EQ(ensure("marketing/seo", ""), "ok");
  EXPECT_EQ(manager_.attempts("DownloadSkill"), 1u);

  // The server answers v2 for a wanted v1: v2 is recorded, and v1 is stale.
  manager_.push("DownloadSkill", download(libzip_archive({{"SKILL.md", std::string(kSkillMd) + "v2"}}), "v2"));
  // Rewriting the sidecar makes the copy stale for v1 and forces the next call to download.
  write(dir / ".nivra-version", "v0\n");
  EXPECT_EQ(ensure("marketing/seo", "v1"), "ok");
  EXPECT_EQ(cache::read_cached_version(dir), "v2");
  EXPECT_FALSE(fs::exists(dir / "scripts/run.sh")) << "the old copy's files went with it";
  // The v2 copy is stale for v1, so this reply is fetched. It names no version, and the wanted one
  // is recorded instead.
  manager_.push("DownloadSkill", download(libzip_archive({{"SKILL.md", std::string(kSkillMd)}}), ""));
  EXPECT_EQ(ensure("marketing/seo", "v1"), "ok");
  EXPECT_EQ(cache::read_cached_version(dir), "v1");
  EXPECT_EQ(manager_.attempts("DownloadSkill"), 3u);
  EXPECT_TRUE(leftovers(root_.path() / "marketing").empty());
}

TEST_F(SkillCacheTest, FailedDownloadKeepsTheUsableCopy) {
  manager_.push("DownloadSkill", download(libzip_archive({{"SKILL.md", std::string(kSkillMd)}}), "v1"));
  ASSERT_EQ(ensure("marketing/seo", "v1"), "ok");
  const fs::path dir = root_.path() / "marketing/seo";
  struct Case {
    Reply reply;
    std::string outcome;
  };
  std::vector<Case> cases;
  cases.push_back({download("", "v2"), "downloaded skill zip for marketing/seo is empty"});
  cases.push_back({download(libzip_archive({{"README.md", "no skill"}}), "v2"),
                   "downloaded skill marketing/seo did not contain a valid SKILL.md"});
  // SKILL.md itself is valid here, so the refusal comes from the second entry alone.
  cases.push_back({download(raw_archive({{"SKILL.md", std::string(kSkillMd)}, {"../x", "x"}}), "v2"),
                   "unsafe zip entry path `../x`"});
  cases.push_back({Reply::status(grpc::StatusCode::NOT_FOUND, "no such skill"), "download skill marketing/seo: "});
  for (Case& c : cases) {
    manager_.push("DownloadSkill", std::move(c.reply));
    const std::string outcome = ensure("marketing/seo", "v2");
    // Compared as a prefix because the gRPC case goes on with the status text. The sidecar still
    // says v1 after each failure, so every round starts stale for v2 and downloads again.
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
    EXPECT_EQ(cache::read_cached_version(dir), "v1");
    EXPECT_TRUE(cache::cache_fresh(dir, "v1"));
    EXPECT_TRUE(leftovers(root_.path() / "marketing").empty());
  }
}

TEST_F(SkillCacheTest, LeavesWhatItDidNotMake) {
  // A built-in skill with a subfolder, and a skill directory without a sidecar.
  write(root_.path() / "pdf/SKILL.md", "---\nname: pdf\ndescription: d\n---\nb");
  write(root_.path() / "pdf/scripts/run.py", "print(1)");
  write(root_.path() / "team/notes/SKILL.md", std::string(kSkillMd));
  // A usable answer stands ready for any request, so a download made by mistake would succeed and
  // show in the files and in the attempt count below.
  manager_.set_default("DownloadSkill", download(libzip_archive({{"SKILL.md", std::string(kSkillMd)}}), "v9"));
  EXPECT_EQ(ensure("pdf/scripts", ""),
            "catalog skill `pdf/scripts` would land inside skill `pdf`, which the catalog cache does not manage");
  // pdf/other does not exist; the refusal follows from the parent alone, which has a SKILL.md and
  // no sidecar.
  EXPECT_EQ(ensure("pdf/other", "v9"),
            "catalog skill `pdf/other` would land inside skill `pdf`, which the catalog cache does not manage");
  EXPECT_EQ(ensure("team/notes", "v9"),
            "`team/notes` holds a skill directory the catalog cache does not manage; leaving it as it is");
  EXPECT_EQ(ensure("team/notes", ""), "ok") << "a valid copy is fresh for any version";
  EXPECT_EQ(ensure("Bad/slug", ""), "invalid skill path `Bad/slug`");
  EXPECT_EQ(manager_.attempts("DownloadSkill"), 0u);
  EXPECT_EQ(slurp(root_.path() / "pdf/scripts/run.py"), "print(1)");
  EXPECT_FALSE(fs::exists(root_.path() / "pdf/other"));
  EXPECT_FALSE(fs::exists(root_.path() / "team/notes/.nivra-version"));
  // A category that is a link is not followed.
  test_support::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), root_.path() / "linked");
  EXPECT_EQ(ensure("linked/x", ""), "catalog skill `linked/x`: `linked` is not a directory");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(SkillCacheFreshness, SidecarAndBody) {
  test_support::TempDir dir;
  EXPECT_FALSE(cache::cache_fresh(dir.path(), ""));
  write(dir.path() / "SKILL.md", "---\nname: a\n---\n  \n");
  EXPECT_FALSE(cache::cache_fresh(dir.path(), "")) << "a blank body";
  write(dir.path() / "SKILL.md", std::string(kSkillMd));
  EXPECT_TRUE(cache::cache_fresh(dir.path(), ""));
  EXPECT_FALSE(cache::cache_fresh(dir.path(), "v1"));
  // The newline is written as is but trimmed on reading, so the copy is fresh for "v1".
  ASSERT_TRUE(cache::write_cached_version(dir.path(), "v1\n"));
  EXPECT_EQ(slurp(dir.path() / ".nivra-version"), "v1\n");
  EXPECT_TRUE(cache::cache_fresh(dir.path(), "v1"));
}

}  // namespace
}  // namespace skills
