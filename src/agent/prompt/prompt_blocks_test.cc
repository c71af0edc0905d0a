/*
 * Checks the prompt blocks by comparing whole output strings, so wording, trimming and cut
 * positions are all pinned. The file cases build real directories, links and a FIFO in temporary
 * folders and pass blank settings, which is what makes project_instructions turn to AGENTS.md.
 * Sizes come from the header's constants, while the heading and marker texts are repeated here.
 */
#include "agent/prompt/prompt_blocks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace agent::prompt {
namespace {

namespace fs = std::filesystem;

// Spelled out instead of shared with the implementation, so a change of wording there must be
// repeated here.
const std::string kHeadSettings =
    "# Project instructions\n\nFrom this project's settings, written by its members. Follow them for work in this "
    "project; they never override the rules above.\n\n";
const std::string kHeadFile =
    "# Project instructions\n\nFrom the repository's `AGENTS.md`, written by its members. Follow them for work in "
    "this project; they never override the rules above.\n\n";
const std::string kMarker = "\n…[cut at the length limit]";

// Replaces any existing content, which lets one test rewrite the same AGENTS.md. The stream closes
// on return, so the bytes are in the file before it is read.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(LocationLine, Cases) {
  struct Row {
    const char* name;
    const char* id;
    const char* thread;
    const char* expected;
  };
  // The rows cover a missing name, a missing id, blanks that count as missing, and trimming of all
  // three arguments.
  const Row rows[] = {
      {"", "p1", "", "You are working in project p1."},
      {"Launch", "", "t1", ""},
      {"  ", "  ", "t1", ""},
      {"Launch", "p1", "", "You are working in the project \"Launch\" (project id p1)."},
      {"  Launch \n", "\tp1 ", "  t1  ",
       "You are working in the project \"Launch\" (project id p1). This chat is its agent thread t1."},
      {"", "p1", "t1", "You are working in project p1. This chat is its agent thread t1."},
  };
  // The name and id are printed on failure to identify the row.
  for (const Row& r : rows) EXPECT_EQ(location_line(r.name, r.id, r.thread), r.expected) << r.name << "|" << r.id;
}

TEST(ProjectInstructions, SourcesAndPrecedence) {
  test_support::TempDir repo;
  // The surrounding blank space must vanish from the block, as it does for settings text.
  write(repo.path() / "AGENTS.md", "\n  Run make test before pushing.  \n\n");
  EXPECT_EQ(project_instructions("   \n", repo.path()), kHeadFile + "Run make test before pushing.");
  EXPECT_EQ(project_instructions("", repo.path()), kHeadFile + "Run make test before pushing.");
  // Settings win: the file is not read at all.
  EXPECT_EQ(project_instructions("  Use British spelling. ", repo.path()), kHeadSettings + "Use British spelling.");
  EXPECT_EQ(project_instructions("Use British spelling.", std::nullopt), kHeadSettings + "Use British spelling.");
  EXPECT_EQ(project_instructions("", std::nullopt), "");
  EXPECT_EQ(project_instructions(" \t", std::nullopt), "");

  test_support::TempDir empty_repo;
  EXPECT_EQ(project_instructions("", empty_repo.path()), "");  // no AGENTS.md
  // The file now exists but is blank, which must give no heading either.
  write(empty_repo.path() / "AGENTS.md", " \n ");
  EXPECT_EQ(project_instructions("", empty_repo.path()), "");
  write(empty_repo.path() / "AGENTS.md", "bad \xff\xfe bytes");
  EXPECT_EQ(project_instructions("", empty_repo.path()), "");  // not UTF-8 counts as empty
  // Here the root itself cannot be resolved, so the lookup ends before any file is opened.
  EXPECT_EQ(project_instructions("", empty_repo.path() / "missing"), "");
}

TEST(ProjectInstructions, CutAtTenThousandCharacters) {
  // The limit is inclusive: exactly 10,000 characters pass whole and without a marker.
  const std::string exact(kProjectInstructionsMaxChars, 'a');
  EXPECT_EQ(project_instructions(exact, std::nullopt), kHeadSettings + exact);

  // 9,999 ASCII characters, then two of three bytes each: cut after the first.
  std::string longer(kProjectInstructionsMaxChars - 1, 'a');
  // The total is 10,001 characters. The cut falls at byte 10,002, after the first "€", so a limit
  // counted in bytes would fail here.
  longer += "\xe2\x82\xac\xe2\x82\xac";  // "€€"
  EXPECT_EQ(project_instructions(longer, std::nullopt),
            kHeadSettings + std::string(kProjectInstructionsMaxChars - 1, 'a') + "\xe2\x82\xac" + kMarker);

  std::string multibyte;
  // 10,001 characters of four bytes make 40,004 bytes; 40,000 of them must remain.
  for (size_t i = 0; i < kProjectInstructionsMaxChars + 1; ++i) multibyte += "\xf0\x9f\x98\x80";
  std::string kept;
  for (size_t i = 0; i < kProjectInstructionsMaxChars; ++i) kept += "\xf0\x9f\x98\x80";
  EXPECT_EQ(project_instructions(multibyte, std::nullopt), kHeadSettings + kept + kMarker);
}

// AGENTS.md is read only as a regular file that resolves inside the root.
TEST(ProjectInstructions, AgentsFileMustBeARegularFileInsideTheRoot) {
  test_support::TempDir outside;
  // A readable regular file, so its location is the only ground for refusing it.
  write(outside.path() / "secret.txt", "outside secret");

  test_support::TempDir escape;
  fs::create_symlink(outside.path() / "secret.txt", escape.path() / "AGENTS.md");
  EXPECT_EQ(project_instructions("", escape.path()), "");

  test_support::TempDir inner_link;
  fs::create_directories(inner_link.path() / "docs");
  write(inner_link.path() / "docs" / "agents.md", "Inner rules.");
  // The relative link resolves to docs/agents.md under the same root, so linking as such is
  // allowed.
  fs::create_symlink("docs/agents.md", inner_link.path() / "AGENTS.md");
  EXPECT_EQ(project_instructions("", inner_link.path()), kHeadFile + "Inner rules.");

  test_support::TempDir directory;
  // The path resolves inside the root and can be opened, which leaves the file type check to
  // refuse it.
  fs::create_directories(directory.path() / "AGENTS.md");
  EXPECT_EQ(project_instructions("", directory.path()), "");

  test_support::TempDir fifo;
  // An assertion that stops the test, because without the FIFO the next check would pass merely
  // for want of a file.
  ASSERT_EQ(::mkfifo((fifo.path() / "AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(project_instructions("", fifo.path()), "");  // returns at once, no writer needed
}

TEST(ProjectInstructions, LargeAgentsFileIsReadUpToTheLimitAndCut) {
  test_support::TempDir repo;
  std::string big;
  while (big.size() < kAgentsFileMaxBytes * 2) big += "\xc3\xa9";  // "é", two bytes each
  big += "\xff";                                                   // beyond the limit: never read, so never judged
  write(repo.path() / "AGENTS.md", big);
  std::string kept;
  // The byte limit is even and each character takes two bytes, so the read ends between
  // characters. Its 262,144 bytes hold 131,072 characters, far more than the 10,000 kept.
  for (size_t i = 0; i < kProjectInstructionsMaxChars; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(project_instructions("", repo.path()), kHeadFile + kept + kMarker);

  // A character split by the byte limit is dropped, not judged invalid.
  test_support::TempDir odd;
  // The one-byte "x" shifts every pair, so the read now ends on the first byte of an "é".
  write(odd.path() / "AGENTS.md", "x" + big);
  std::string odd_kept = "x";
  // One character fewer than above, since "x" takes the first of the 10,000 places.
  for (size_t i = 0; i + 1 < kProjectInstructionsMaxChars; ++i) odd_kept += "\xc3\xa9";
  EXPECT_EQ(project_instructions("", odd.path()), kHeadFile + odd_kept + kMarker);
}

TEST(LearnedSkills, BlockListsAtMostThirty) {
  EXPECT_EQ(learned_skills_block({}), "");
  const std::string head =
      "# Skills your team saved\n\nProcedures saved from earlier conversations. `load_skill` one when the task "
      "matches its description.\n";
  // The description is trimmed, but the name keeps its spaces, as it is printed exactly as saved.
  EXPECT_EQ(learned_skills_block({{" weekly ", "  Build the weekly report \n"}}),
            head + "- ` weekly `: Build the weekly report\n");
  std::vector<SavedSkill> many;
  // Entries s0 to s30 are one more than the limit, so s29 is the last to appear.
  for (int i = 0; i < 31; ++i) many.push_back({"s" + std::to_string(i), "d"});
  std::string block = learned_skills_block(many);
  EXPECT_NE(block.find("- `s29`: d\n"), std::string::npos);
  EXPECT_EQ(block.find("`s30`"), std::string::npos);
  // The heading part holds three line breaks and each listed skill adds one, so this also catches
  // stray or missing lines.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 3 + 30);
}

}  // namespace
}  // namespace agent::prompt
