/*
 * Checks how skill rows become documents: the cut of a long body, where a body is looked up, the
 * budget shared by all documents, and the list of distinct names. The lookup test builds a small
 * skill cache in a temporary directory, with a link that leads out of one root; the other tests
 * work on values in memory.
 */
#include "agent/history/skill_expansion.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace agent::history {
namespace {

namespace fs = std::filesystem;

// Spelled out again because the constant in the source has internal linkage; a change of the
// wording there must be repeated here.
const std::string kCutNote =
    "\n\n\xE2\x80\xA6[truncated; use load_skill path= to read remaining sections and bundled files]";

session::SessionMessage skill_row(std::string name) {
  session::SessionMessage m;
  m.role = session::MessageRole::Skill;
  m.content = std::move(name);
  return m;
}

// The stream is a temporary, so it is closed and its text written out by the end of the statement,
// before a test reads the file.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(CapSkillMarkdown, CutsAtTwentyThousandBytes) {
  EXPECT_EQ(cap_skill_markdown("pdf", std::string(20000, 'a')), std::string(20000, 'a'));
  EXPECT_EQ(cap_skill_markdown("pdf", std::string(20001, 'a')), std::string(20000, 'a') + kCutNote);
  // Byte 20,000 inside a two-byte character: the cut moves back one byte.
  const std::string body = std::string(19999, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(cap_skill_markdown("pdf", body), std::string(19999, 'a') + kCutNote);
  const std::string builtin = cap_skill_markdown("__internal_canvas", std::string(20001, 'a'));
  EXPECT_NE(builtin.find("built-in skills have no readable files"), std::string::npos);
  // The built-in note needs the whole prefix "__internal_"; without the last underscore the
  // ordinary note is used.
  EXPECT_EQ(cap_skill_markdown("__internal", std::string(20001, 'a')), std::string(20000, 'a') + kCutNote);
}

TEST(ExpandSkillMarker, SourcesAndFallbacks) {
  test_support::TempDir cache;
  write(cache.path() / "marketing/seo/SKILL.md", "---\nname: seo\n---\nAudit pages.\n");
  write(cache.path() / "marketing/seo/.nivra-version", "4\n");
  write(cache.path() / "secret/SKILL.md", "---\nname: x\n---\nOutside.\n");
  fs::create_directories(cache.path() / "root");
  // The link lies inside root but points to its sibling secret, so "link/x" has no ".." in it and
  // is refused only once links are resolved.
  fs::create_symlink(cache.path() / "secret", cache.path() / "root/link");
  const std::vector<skills::Skill> skills = {
      {"pdf", "d", "\n  Read PDFs.  \n", "internal://pdf"},
      {"marketing/seo", "d", "should not be used", "/nowhere/SKILL.md"},
  };
  const fs::path root = cache.path() / "root";

  EXPECT_EQ(expand_skill_marker("pdf", skills, std::nullopt), "<skill name=\"pdf\">\nRead PDFs.\n</skill>");
  EXPECT_EQ(expand_skill_marker("nope", skills, std::nullopt),
            "<skill name=\"nope\">\n(skill content unavailable)\n</skill>");
  // A catalog path is read from the cache only, never from the run's list.
  EXPECT_EQ(expand_skill_marker("marketing/seo", skills, std::nullopt),
            "<skill name=\"marketing/seo\">\n(skill content unavailable)\n</skill>");
  const std::string cached = expand_skill_marker("marketing/seo", skills, cache.path());
  EXPECT_TRUE(cached.starts_with("<skill name=\"marketing/seo\" version=\"4\">\nAudit pages.\n\nSkill directory: "))
      << cached;

  // Names that would leave the cache root are unavailable.
  for (const std::string& name : std::vector<std::string>{"../secret", "marketing/../../secret", "./marketing/seo",
                                                          "link/x", (cache.path() / "marketing/seo").string()}) {
    // The root here is the subdirectory, not the whole cache. The last name is an absolute path to
    // a skill that does exist, so it is refused for its form and not for a missing file.
    EXPECT_EQ(expand_skill_marker(name, skills, root),
              "<skill name=\"" + name + "\">\n(skill content unavailable)\n</skill>")
        << name;
  }
}

TEST(ExpandSkillsForModel, SpendsTheBudgetFromTheNewest) {
  // Far above the body limit, so each document holds 20,000 bytes of it plus the note and the
  // wrapper. Four of them leave less than 20,000 of the budget, too little for a fifth.
  const std::string body(59900, 'b');
  std::vector<skills::Skill> skills;
  skills.push_back({"one", "d", body, "internal://one"});
  // Six documents of just over 20,000 bytes (capped bodies): the newest four fit in 100,000, the older two are omitted.
  std::vector<session::SessionMessage> many;
  for (int i = 0; i < 6; ++i) many.push_back(skill_row("one"));
  // A row that is not a skill goes first and moves the skill rows to 1 to 6. This shows that the
  // map is keyed by row index and not by a count of skills.
  many.insert(many.begin(), session::SessionMessage{});
  auto texts = expand_skills_for_model(many, skills, std::nullopt);
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts.count(0), 0u);
  const std::string stub =
      "<skill name=\"one\">\n(skill content omitted to save context; already loaded. Use load_skill path= for bundled "
      "files.)\n</skill>";
  EXPECT_EQ(texts[1], stub);
  EXPECT_EQ(texts[2], stub);
  for (size_t i = 3; i <= 6; ++i) EXPECT_NE(texts[i], stub) << i;
}

TEST(UniqueSkillMarkerNames, TrimmedDistinctInOrder) {
  std::vector<session::SessionMessage> rows = {skill_row(" b "), skill_row("a"), skill_row("b"), skill_row("  ")};
  session::SessionMessage user;
  user.content = "c";
  rows.push_back(user);
  // " b " and "b" count as one name once trimmed, the blank row gives none, and the user row is
  // passed over.
  EXPECT_EQ(unique_skill_marker_names(rows), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(unique_skill_marker_names({}).empty());
  EXPECT_TRUE(expand_skills_for_model({}, {}, std::nullopt).empty());
}

}  // namespace
}  // namespace agent::history
