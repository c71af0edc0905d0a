#include <gtest/gtest.h>

#include <fstream>

#include "skills/cache.h"
#include "skills/refs.h"
#include "skills/render.h"
#include "skills/skill.h"
#include "tests/support/temp_dir.h"

namespace skills {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(SkillRefs, ListsAndStripsReferences) {
  struct Case {
    std::string text;
    std::vector<std::string> listed;
    std::string stripped;
  };
  const std::vector<Case> cases = {
      {"use <<skill:marketing/seo-audit>> please", {"marketing/seo-audit"}, "use  please"},
      {"<<skill:a/b>><<skill:a/b>><<skill:c/d>>", {"a/b", "c/d"}, ""},
      {"<<skill:a/b/c>>", {}, ""},
      {"<<skill:a_b/c>>", {}, ""},
      {"<<skill:ab>>", {}, "<<skill:ab>>"},
      {"<<skill:Ab/c>>", {}, "<<skill:Ab/c>>"},
      {"plain text", {}, "plain text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refs::parse_skill_refs(c.text), c.listed) << c.text;
    EXPECT_EQ(refs::strip_skill_refs(c.text), c.stripped) << c.text;
  }
}

TEST(SkillRefs, SlugTest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b", true},     {"marketing/__internal_x", true},
      {"a", false},      {"a/", false},
      {"/a/b", false},   {"a//b", false},
      {"a/b/c", false},  {"a-/b", false},
      {"A/b", false},    {"a/" + std::string(65, 'x'), false},
      {"a--b/c", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(refs::is_valid_skill_path(text), valid) << text;
}

TEST(SkillDiskRoot, OnlyPathsOnDisk) {
  EXPECT_EQ(skill_disk_root("/s/pdf/SKILL.md"), fs::path("/s/pdf"));
  EXPECT_EQ(skill_disk_root("SKILL.md"), fs::path(""));
  EXPECT_EQ(skill_disk_root("internal://canvas"), std::nullopt);
  EXPECT_EQ(skill_disk_root("internal:canvas"), std::nullopt);
  EXPECT_EQ(skill_disk_root("mcp://srv#x/SKILL.md"), std::nullopt);
}

TEST(SkillCache, BodyAndVersion) {
  test_support::TempDir dir;
  write(dir.path() / "ok/SKILL.md", "---\nname: ok\n---\n\n  Do things.  \n");
  write(dir.path() / "ok/.nivra-version", " v3\n");
  write(dir.path() / "empty/SKILL.md", "---\nname: x\n---\n   \n");
  write(dir.path() / "bare/SKILL.md", "no front matter");
  EXPECT_EQ(cache::skill_body_from_file(dir.path() / "ok/SKILL.md"), "Do things.");
  EXPECT_EQ(cache::skill_body_from_file(dir.path() / "empty/SKILL.md"), std::nullopt);
  EXPECT_EQ(cache::skill_body_from_file(dir.path() / "bare/SKILL.md"), std::nullopt);
  EXPECT_EQ(cache::skill_body_from_file(dir.path() / "missing/SKILL.md"), std::nullopt);
  EXPECT_EQ(cache::read_cached_version(dir.path() / "ok"), "v3");
  EXPECT_EQ(cache::read_cached_version(dir.path() / "empty"), "");
}

TEST(SkillWrapper, WithoutDirectory) {
  EXPECT_EQ(render::format_skill_wrapper("a&b", "1.2", "\n  text  \n", std::nullopt),
            "<skill name=\"a&amp;b\" version=\"1.2\">\ntext\n</skill>");
  EXPECT_EQ(render::format_skill_wrapper("x", "", "body", std::nullopt), "<skill name=\"x\">\nbody\n</skill>");
}

TEST(SkillWrapper, ListsResourcesInByteOrder) {
  test_support::TempDir dir;
  for (const char* f : {"SKILL.md", ".hidden", "scripts/run.py", "evals/case.json", "ref/b.md", "ref/a.md",
                        "office/schemas/s.xsd", "other/schemas/t.xsd"}) {
    write(dir.path() / f, "x");
  }
  const auto listed = render::list_skill_resources(dir.path(), 40);
  EXPECT_EQ(listed.files, (std::vector<std::string>{"other/schemas/t.xsd", "ref/a.md", "ref/b.md", "scripts/run.py"}));
  EXPECT_FALSE(listed.cut);
  const std::string doc = render::format_skill_wrapper("s", "", "b", dir.path());
  EXPECT_NE(doc.find("\nSkill directory: " + dir.path().string() + "\n"), std::string::npos);
  EXPECT_NE(doc.find("<skill_resources>\n  <file>other/schemas/t.xsd</file>\n"), std::string::npos);
  EXPECT_TRUE(doc.ends_with("</skill_resources>\n</skill>"));
}

TEST(SkillWrapper, CutsTheListAtForty) {
  test_support::TempDir dir;
  for (int i = 0; i < 41; ++i) write(dir.path() / ("f" + std::to_string(100 + i)), "x");
  auto listed = render::list_skill_resources(dir.path(), 40);
  EXPECT_EQ(listed.files.size(), 40u);
  EXPECT_TRUE(listed.cut);
  fs::remove(dir.path() / "f140");
  listed = render::list_skill_resources(dir.path(), 40);
  EXPECT_FALSE(listed.cut);
}

TEST(SkillWrapper, FrontMatterNotesAndVersion) {
  test_support::TempDir dir;
  write(
      dir.path() / "SKILL.md",
      "---\nname: s\ndescription: d\nlicense: MIT <x>\nallowed-tools: [Read, Grep]\nmetadata:\n  version: '3'\n---\nb");
  const std::string directory = dir.path().string();
  const std::string tail = "\nSkill directory: " + directory +
                           "\nRelative paths are relative to this directory. Use load_skill path=\xE2\x80\xA6 to read "
                           "files.\nDo not use read/bash on this directory.\n</skill>";
  EXPECT_EQ(render::format_skill_wrapper("s", "", " b ", dir.path()),
            "<skill name=\"s\" version=\"3\">\nb\n\nLicense: MIT <x>\n\nAllowed tools (advisory): Read Grep\n" + tail);
  EXPECT_EQ(render::format_skill_wrapper("s", "7", "b", dir.path()).substr(0, 29),
            "<skill name=\"s\" version=\"7\">\n");
  // An unreadable front matter drops the notes, never the directory lines.
  write(dir.path() / "SKILL.md", "---\nname: [\n---\nb");
  EXPECT_EQ(render::format_skill_wrapper("s", "", "b", dir.path()), "<skill name=\"s\">\nb\n" + tail);
}

TEST(SkillWrapper, WalkStaysInsideTheSkillAndEnds) {
  test_support::TempDir outside;
  test_support::TempDir dir;
  write(outside.path() / "secret.txt", "x");
  write(dir.path() / "ref/a.md", "x");
  fs::create_directory_symlink(outside.path(), dir.path() / "escape");
  fs::create_directory_symlink(dir.path(), dir.path() / "ref/loop");
  fs::create_directory_symlink(dir.path() / "ref", dir.path() / "alias");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  const auto listed = render::list_skill_resources(dir.path(), 40);
  EXPECT_EQ(listed.files, (std::vector<std::string>{"alias/a.md", "dangling", "ref/a.md"}));
}

TEST(SkillsBlock, ListsPlatformSkillsOnly) {
  const std::string header =
      "\n\nSkills: `load_skill` one when the task matches its description. Workspace catalog playbooks are not "
      "listed; find them with `search_skills`.\n<available_skills>\n";
  const std::string catalog_only =
      "\n\nWorkspace catalog playbooks: find them with `search_skills`, then `load_skill` the slug (category/name).\n";
  struct Case {
    std::vector<Skill> skills;
    std::string block;
  };
  const std::vector<Case> cases = {
      {{{"pdf", "PDF <tools> & more", "", ""}, {"marketing/seo", "s", "", ""}, {"mcp_docs", "m", "", ""}},
       header + "- `pdf` \xE2\x80\x94 PDF &lt;tools&gt; &amp; more\n</available_skills>\n"},
      {{{"b", "two", "", ""}, {"a", "one", "", ""}},
       header + "- `b` \xE2\x80\x94 two\n- `a` \xE2\x80\x94 one\n</available_skills>\n"},
      {{{"marketing/seo", "s", "", ""}}, catalog_only},
      {{{"mcp_docs", "m", "", ""}, {"mcp_x_y", "n", "", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(render::render_skills_block(c.skills), c.block);
}

}  // namespace
}  // namespace skills
