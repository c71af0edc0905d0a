#include "sandbox/home_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

void touch_many(const fs::path& dir, int n, const std::string& prefix = "f") {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) ::close(::open((dir / (prefix + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644));
}

void folders(const fs::path& dir, int n) {
  for (int i = 0; i < n; ++i) fs::create_directories(dir / ("d" + std::to_string(i)) / "x");
}

TEST(HomeRecords, SkippedPathsAreLeftAloneAndHugeFoldersMaskedWhole) {
  test_support::TempDir dir;
  const fs::path home = dir.path();
  plant(home / ".nivra/workspace/proj/history.md");  // a writable root below the home
  plant(home / ".nivra/other/history");
  plant(home / ".kube/history");  // inside an entry masked whole already
  // A store's folder of more entries than a tool keeps: what lies past the
  // bound is unseen, so the folder is hidden whole.
  plant(home / ".npm/d1/history");
  touch_many(home / ".npm", 4100);
  const HomeRecords found = find_home_records(home, {.skipped = {home / ".nivra/workspace", home / ".kube"}});
  EXPECT_EQ(relative(home, found.records), (std::set<std::string>{".nivra/other/history", ".npm"}));
  EXPECT_EQ(relative(home, found.masked_whole), (std::set<std::string>{".npm"}));
  EXPECT_FALSE(relative(home, found.listed).contains(".npm")) << "its entries do not matter once it is hidden";
}

// A developer's home: Go's and Mesa's caches, editor extensions and package
// stores are passed over by name, and the home's many plain files do not
// stop the scan, so records deep in the tools' folders are still found.
TEST(HomeRecords, BulkTreesAndTheHomesOwnFilesDoNotCutTheScanShort) {
  test_support::TempDir dir;
  const fs::path home = dir.path();
  for (const char* bulk : {".cache/go-build", ".cache/mesa_shader_cache", ".vscode/extensions", ".m2/repository",
                           ".npm/_cacache/index-v5", ".cache/pip/http", ".cache/yarn/v6", ".cargo/registry/src"}) {
    folders(home / bulk, 300);
  }
  folders(home / ".config/proj/node_modules", 100);
  touch_many(home, 5000, "document-");
  const std::set<std::string> records = {".local/state/nvim/shada/main.shada", ".config/fish/fish_history",
                                         ".ipython/profile_default/history.sqlite", ".cache/zsh/history"};
  for (const auto& r : records) plant(home / r);
  const HomeRecords found = find_home_records(home, {});
  EXPECT_EQ(relative(home, found.records), records);
  EXPECT_TRUE(found.masked_whole.empty());
  const std::set<std::string> listed = relative(home, found.listed);
  EXPECT_FALSE(listed.contains(".cache/go-build"));
  EXPECT_FALSE(listed.contains(".config/proj/node_modules"));
  EXPECT_LT(found.listed.size(), 64u);
}

// Where the bound on folders runs out, the folders left unlooked at are
// hidden whole (the caches' are looked at last), each on its own while they
// are few, by their tool's folder when they are many; folders commands run
// from, and those on the way to them, are listed whatever their size and
// never hidden.
TEST(HomeRecords, WhatTheBoundsLeaveIsMaskedWholeButCommandFoldersStay) {
  struct Case {
    const char* name;
    bool fan_out;  // each folder of the builder has a subfolder
  };
  for (const Case c : {Case{"few left", false}, Case{"many left", true}}) {
    test_support::TempDir dir;
    const fs::path home = dir.path();
    const fs::path builder = home / ".cache/unknown-builder";
    for (int i = 0; i < 1050; ++i) fs::create_directories(builder / ("d" + std::to_string(i)) / (c.fan_out ? "x" : ""));
    plant(home / ".config/fish/fish_history");
    touch_many(home / ".local/bin", 4200, "tool-");
    touch_many(home / ".tools/bin", 4200, "tool-");
    plant(home / ".tools/bin/zsh_history");
    plant(home / ".tools/share/history");
    const HomeRecords found = find_home_records(home, {.kept = {home / ".local/bin", home / ".tools/bin"}});
    const std::set<std::string> records = relative(home, found.records);
    const std::set<std::string> whole = relative(home, found.masked_whole);
    const std::set<std::string> listed = relative(home, found.listed);
    for (const char* r : {".config/fish/fish_history", ".tools/bin/zsh_history", ".tools/share/history"}) {
      EXPECT_TRUE(records.contains(r)) << c.name << ": " << r;
    }
    for (const auto& w : whole) EXPECT_TRUE(records.contains(w)) << c.name << ": " << w;
    if (c.fan_out) {
      EXPECT_EQ(whole, (std::set<std::string>{".cache/unknown-builder"})) << c.name;
    } else {
      ASSERT_FALSE(whole.empty()) << c.name;
      for (int i = 0; i < 1050; ++i) {
        const std::string d = ".cache/unknown-builder/d" + std::to_string(i);
        EXPECT_NE(listed.contains(d), whole.contains(d)) << c.name << ": " << d;
      }
    }
    EXPECT_TRUE(listed.contains(".local/bin")) << c.name;
    EXPECT_TRUE(listed.contains(".tools/bin")) << c.name;
  }
}

// Past the bound on mounts, a tool's folder stands for its records, except
// a folder that holds one commands run from.
TEST(HomeRecords, ManyRecordsAreMaskedByTheirToolsFolders) {
  test_support::TempDir dir;
  const fs::path home = dir.path();
  for (int i = 0; i < 200; ++i) plant(home / ".config/shell" / ("s" + std::to_string(i) + "_history"));
  for (int i = 0; i < 100; ++i) plant(home / ".repl" / ("r" + std::to_string(i) + ".history"));
  plant(home / ".local/bin/zsh_history");
  plant(home / ".fish_history");
  const HomeRecords found = find_home_records(home, {.kept = {home / ".local/bin"}});
  EXPECT_EQ(relative(home, found.records),
            (std::set<std::string>{".config/shell", ".repl", ".local/bin/zsh_history", ".fish_history"}));
  EXPECT_EQ(relative(home, found.masked_whole), (std::set<std::string>{".config/shell", ".repl"}));
}

TEST(HomeRecords, AMissingHomeHasNone) {
  const HomeRecords found = find_home_records("/nonexistent-home-records-test", {});
  EXPECT_TRUE(found.records.empty());
  EXPECT_TRUE(found.listed.empty());
}

}  // namespace
}  // namespace sandbox::os
