// The embedded git_project manual as the model reads it: its size and front
// matter, the security rules in order, the fast-path table covering every
// action of the tool, the local commands it allows and its workflows.
#include "agent/tools/git_project/skill_document.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/tools/git_project/git_project.h"
#include "base/utf8.h"

namespace agent::tools::git_project {
namespace {

constexpr std::string_view kDoc = kSkillDocument;

// From the heading line `heading` to the next level-2 heading.
std::string_view section(std::string_view heading) {
  // The newlines on both sides make the heading match as a whole line, so the same words inside a
  // sentence are not taken for it. A heading that is missing gives an empty view, which callers
  // test for or which makes their find fail.
  const size_t start = kDoc.find("\n" + std::string(heading) + "\n");
  if (start == std::string_view::npos) return {};
  // Searching from start + 1 steps over the newline before this heading, which would otherwise
  // match at once. The space after the two hashes keeps a level-3 heading such as "### Payload
  // notes" inside its section. The returned view begins at the heading's first "#" and stops
  // before the newline that leads into the next heading.
  const size_t end = kDoc.find("\n## ", start + 1);
  return kDoc.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

TEST(GitProjectSkillDocument, SizeAndFrontMatterAreTheShippedOnes) {
  // Counts bytes, not characters. The other checks look for fragments and would miss an added
  // sentence, so this one catches a change of length anywhere in the text.
  EXPECT_EQ(kDoc.size(), 4368u);
  EXPECT_TRUE(base::is_valid_utf8(kDoc));
  const std::string_view front =
      "---\n"
      "name: __internal_git_project\n"
      "description: >-\n"
      "  Inspect git-backed Nivra projects: open PRs, commits, branches, CI checks,\n"
      "  reviews, and comments across one or many repos. Use when the user asks about\n"
      "  pull requests, commits, CI, reviews, branches, or cross-project git health.\n"
      "  Prefer the git_project tool (tokens never leave the server). Never request,\n"
      "  print, or invent GitHub tokens or clone credentials.\n"
      "---\n\n"
      "# Git project intelligence (internal)\n\n";
  EXPECT_EQ(kDoc.substr(0, front.size()), front);
  // The opening "---\n" fills bytes 0 to 3, so a search from 4 finds the closing fence, and adding
  // 4 steps past it. The expected body thus starts with the blank line before the title.
  EXPECT_EQ(git_project_skill().body, kDoc.substr(kDoc.find("---\n", 4) + 4));
}

TEST(GitProjectSkillDocument, SectionsStateTheirRulesInOrder) {
  const std::string_view security = section("## Security (mandatory)");
  ASSERT_FALSE(security.empty());
  // Each rule's opening words, under its number.
  const std::string_view rules[] = {
      "1. Never call or invent clone-credential APIs, `GH_TOKEN`, personal access tokens",
      "2. Never put secrets in tool arguments or the shell environment.",
      "3. Use the `git_project` tool for all GitHub API inspection.",
      "4. For local worktree status use `bash` with plain `git`, and only `status`, `diff` and `log`.",
      "5. Creating commits, pushing and opening pull requests are session git actions of the product",
      "6. If a result seems to contain a token",
  };
  // Zero works as the starting bound because the section opens with its heading at offset 0, so
  // even the first rule is found at a larger offset.
  size_t at = 0;
  for (std::string_view rule : rules) {
    const size_t found = security.find("\n" + std::string(rule));
    // Fatal on purpose of the loop: a missing rule gives npos, the largest size_t, and storing
    // that in `at` would make each later rule seem out of order.
    ASSERT_NE(found, std::string_view::npos) << rule;
    EXPECT_GT(found, at) << rule;
    at = found;
  }
  // These names may stand in any order within the section. Where backticks are part of the entry,
  // the manual must show the name as code.
  for (std::string_view named : {"`~/.gitconfig`", "ssh-agent", "osxkeychain", "`gh`", "`GitSession*`", "`ghp_`",
                                 "`github_pat_`", "`ghs_`", "`x-access-token:`", "redaction failure"}) {
    EXPECT_NE(security.find(named), std::string_view::npos) << named;
  }
  EXPECT_NE(kDoc.find("You never see installation tokens or PATs."), std::string_view::npos);

  // The fast-path table names every action the tool offers, in the order of
  // its enum.
  const std::string_view fast = section("## Fast path: `git_project` tool");
  ASSERT_FALSE(fast.empty());
  EXPECT_NE(fast.find("\n| Intent | Call |\n|---|---|\n"), std::string_view::npos);
  const std::string_view actions[] = {"projects.list", "repo.info",    "branches.list",  "prs.list",
                                      "prs.get",       "prs.files",    "prs.commits",    "prs.checks",
                                      "prs.reviews",   "prs.comments", "commits.compare"};
  // Offsets now count within `fast`, a different view, so the bound from the rules loop must not
  // carry over.
  at = 0;
  for (std::string_view action : actions) {
    // The leading bar ties the match to the start of a table cell, and the closing backtick to the
    // full action name, so a longer name with the same beginning would not pass for it.
    const size_t found = fast.find("| `action=" + std::string(action) + "`");
    ASSERT_NE(found, std::string_view::npos) << action;
    EXPECT_GT(found, at) << action;
    at = found;
  }
  EXPECT_NE(fast.find("\n### Payload notes\n"), std::string_view::npos);

  const std::string_view local = section("## Local worktree (no GitHub)");
  // Compares the whole fenced block at once, so an added, dropped or reordered command fails here.
  EXPECT_NE(local.find("```bash\ngit status -sb\ngit log -20 --oneline --decorate\ngit diff HEAD\n```\n"),
            std::string_view::npos);
  for (std::string_view workflow : {"**Summarize open PRs**", "**Why is CI red?**", "**What changed since main?**"}) {
    EXPECT_NE(section("## Workflows").find(workflow), std::string_view::npos) << workflow;
  }
  EXPECT_NE(section("## Write actions").find("This skill only reads and inspects."), std::string_view::npos);
}

}  // namespace
}  // namespace agent::tools::git_project
