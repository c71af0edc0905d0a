#include "sandbox/home_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"

namespace sandbox::os {
namespace {
namespace fs = std::filesystem;

void plant(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x\n";
}

std::set<std::string> relative(const fs::path& home, const std::vector<fs::path>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) out.insert(p.lexically_relative(home).string());
  return out;
}

TEST(RecordName, ShapesOfRecordsAndLookalikes) {
  struct Case {
    const char* name;
    bool record;
  };
  const Case cases[] = {
      {".Rhistory", true},
      {"fish_history", true},
      {"history.sqlite", true},
      {"history", true},
      {".bash_history.bak", true},
      {"ConsoleHost_history.txt", true},
      {"History", true},
      {".octave_hist", true},
      {".histfile", true},
      {".lesshst", true},
      {".wget-hsts", true},
      {"recently-used.xbel", true},
      {".viminfo", true},
      {"main.shada", true},
      {".dbshell", true},
      {".bashrc", false},
      {"histogram.json", false},
      {"thistle", false},
      {"shell", false},
      {"recent.txt", false},
      {".profile", false},
      {".", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_record_name(c.name), c.record) << c.name;
}

TEST(HomeRecords, FoundWhereToolsKeepThemAndNowhereElse) {
  test_support::TempDir dir;
  const fs::path home = dir.path();
  const std::set<std::string> records = {
      ".Rhistory",
      ".dbshell",
      ".bash_history.bak",
      ".wget-hsts",
      ".config/fish/fish_history",
      ".ipython/profile_default/history.sqlite",
      ".mongosh/history",
      ".cache/zsh/history",
      ".local/share/recently-used.xbel",
      ".local/share/nvim/shada/main.shada",
      ".local/state/lesshst",
      ".config/google-chrome/Default/History",
  };
  for (const auto& r : records) plant(home / r);
  // A folder with a record's name is masked whole, not looked into.
  plant(home / ".config/Code/User/History/a1/entries.json");
  const std::vector<std::string> innocent = {
      "history-of-rome.md",              // the user's own documents
      "notes/zsh_history_tips.md",       // inside the user's own folders
      ".config/plot/histogram.json",     // no record's shape
      ".bashrc",                         //
      ".tool/a/b/c/history",             // deeper than a tool folder is looked into
      ".cache/pkg/index/00/11/history",  //
  };
  for (const auto& r : innocent) plant(home / r);
  // Links are masked by their name, never followed into.
  fs::create_directories(dir.path() / "elsewhere");
  plant(dir.path() / "elsewhere/zsh_history");
  fs::create_directory_symlink(home / "notes", home / ".linked");
  fs::create_symlink(home / "notes/zsh_history_tips.md", home / ".lua_history");

  const HomeRecords found = find_home_records(home, {});
  std::set<std::string> want = records;
  want.insert(".config/Code/User/History");
  want.insert(".lua_history");
  EXPECT_EQ(relative(home, found.records), want);
  const std::set<std::string> listed = relative(home, found.listed);
  EXPECT_TRUE(listed.contains(".")) << "the home itself";
  EXPECT_TRUE(listed.contains(".local/share/nvim/shada"));
  EXPECT_FALSE(listed.contains("notes"));
  EXPECT_FALSE(listed.contains(".linked"));
  EXPECT_FALSE(listed.contains(".config/Code/User/History"));
}

TEST(HomeRecords, SkippedPathsAndHugeFoldersAreLeftAlone) {
  test_support::TempDir dir;
  const fs::path home = dir.path();
  plant(home / ".nivra/workspace/proj/history.md");  // a writable root below the home
  plant(home / ".nivra/other/history");
  plant(home / ".kube/history");  // inside an entry masked whole already
  // A package store's folder of more entries than a tool keeps.
  plant(home / ".npm/d1/history");
  for (int i = 0; i < 4100; ++i)
    ::close(::open((home / ".npm" / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644));
  const HomeRecords found = find_home_records(home, {home / ".nivra/workspace", home / ".kube"});
  EXPECT_EQ(relative(home, found.records), (std::set<std::string>{".nivra/other/history"}));
}

TEST(HomeRecords, AMissingHomeHasNone) {
  const HomeRecords found = find_home_records("/nonexistent-home-records-test", {});
  EXPECT_TRUE(found.records.empty());
  EXPECT_TRUE(found.listed.empty());
}

}  // namespace
}  // namespace sandbox::os
