#include "skills/skill_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "skills/embedded.h"
#include "skills/host_deps.h"
#include "telemetry/capture_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged_child.h"

namespace skills {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string skill_md(std::string_view name, std::string_view description = "d", std::string_view body = "Body.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
         std::string(body);
}

// The display text of a parse, or "ok: <body>".
std::string outcome(std::string_view text) {
  auto skill = parse_skill_markdown(text, "/s/x/SKILL.md");
  if (!skill) return skill.error().display();
  return "ok: " + skill->body;
}

TEST(SkillMarkdown, SplitAndFieldChecks) {
  const std::string desc1024(1024, 'd');
  std::string multibyte;
  for (int i = 0; i < 1024; ++i) multibyte += "\xC3\xA9";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\n---\nname: x\ndescription: d\n---\nbody", "ok: body"},
      {"\n\n---\nname: x\ndescription: d\n---\nbody", "missing YAML frontmatter in /s/x/SKILL.md"},
      {"  ---\nname: x\ndescription: d\n---\nbody", "missing YAML frontmatter in /s/x/SKILL.md"},
      {"\xEF\xBB\xBF---\nname: x\ndescription: d\n---\nbody", "missing YAML frontmatter in /s/x/SKILL.md"},
      {"---\nname: x\ndescription: d\nno closing line", "missing YAML frontmatter in /s/x/SKILL.md"},
      {"---\n---\nbody", "invalid frontmatter in /s/x/SKILL.md"},
      {"---\nname: a\ndescription: d\n---", "ok: "},
      {"---\nname: a\ndescription: d\n----\nx", "ok: -\nx"},
      {"---\nname: a\ndescription: d\n---\r\nx", "ok: \r\nx"},
      {"---\ndescription: d\n---\n", "missing required frontmatter field `name` in /s/x/SKILL.md"},
      {"---\nname: a\n---\n", "missing required frontmatter field `description` in /s/x/SKILL.md"},
      {"---\ntags: [a]\n---\n", "missing required frontmatter field `name` in /s/x/SKILL.md"},
      {"---\nname: A\ndescription: d\n---\n", "invalid name `A` in /s/x/SKILL.md"},
      {"---\nname: a\ndescription: " + desc1024 + "\n---\nb", "ok: b"},
      {"---\nname: a\ndescription: " + desc1024 + "d\n---\nb", "description too long (1025 chars) in /s/x/SKILL.md"},
      {"---\nname: a\ndescription: " + multibyte + "\n---\nb", "ok: b"},
      {"---\nname: a\nname: a\ndescription: d\n---\n", "invalid frontmatter in /s/x/SKILL.md"},
      {"---\nname: a\ndescription: d\ntags: [x, y]\n---\nb", "ok: b"},
      {"---\nname: [a]\ndescription: d\n---\n", "invalid frontmatter in /s/x/SKILL.md"},
      {"---\nname: a\ndescription: d\n---\nb\n---\nname: c\n", "ok: b\n---\nname: c\n"},
      {"---\nname: a\ndescription: d\n...\nmore: x\n---\nb", "invalid frontmatter in /s/x/SKILL.md"},
      {"---\n- a\n- b\n---\n", "invalid frontmatter in /s/x/SKILL.md"},
      {"---\nname: a\ndescription: {x: 1\n---\n", "invalid frontmatter in /s/x/SKILL.md"},
      {"---\nname: 7\ndescription: 5\n---\nb", "ok: b"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(SkillMarkdown, NameRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"pdf", true},
      {"my-skill-2", true},
      {std::string(64, 'a'), true},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"a--b", false},
      {"A", false},
      {"a_b", false},
      {"a.b", false},
      {std::string(65, 'a'), false},
      {"_x", false},
      {"__internal_x_y-z", true},
      {"__internal_", false},
      {"__internal_X", false},
      {"__internal_" + std::string(53, 'a'), true},
      {"__internal_" + std::string(54, 'a'), false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_skill_name(name), valid) << name;
}

TEST(SkillMarkdown, FrontmatterRecord) {
  struct Case {
    std::string yaml;
    std::optional<std::string> allowed_tools;  // none: the front matter is invalid
  };
  const std::vector<Case> cases = {
      {"allowed-tools: Read Grep", "Read Grep"},
      {"allowed-tools:\n  - Read\n  - ''\n  - Grep", "Read Grep"},
      {"allowed-tools: '5'", "5"},
      {"allowed-tools: 5", std::nullopt},
      {"allowed-tools: true", std::nullopt},
      {"allowed-tools: 1.5", std::nullopt},
      {"allowed-tools:", std::nullopt},
      {"allowed-tools: ~", std::nullopt},
      {"allowed-tools: {a: b}", std::nullopt},
      {"allowed-tools: [[a]]", std::nullopt},
      {"allowed-tools: [{a: b}]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto front = read_frontmatter("name: a\n" + c.yaml);
    if (!c.allowed_tools) {
      EXPECT_FALSE(front.has_value()) << c.yaml;
      continue;
    }
    ASSERT_TRUE(front.has_value()) << c.yaml << ": " << front.error().to_string();
    EXPECT_EQ(front->allowed_tools, *c.allowed_tools) << c.yaml;
  }
  auto full = read_frontmatter(
      "name: a\ndescription: d\nlicense: MIT\ncompatibility: python3\nmetadata:\n  version: 3\n  author: me\n");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->license, "MIT");
  EXPECT_EQ(full->compatibility, "python3");
  EXPECT_EQ(full->metadata, (std::map<std::string, std::string>{{"author", "me"}, {"version", "3"}}));
  EXPECT_FALSE(read_frontmatter("metadata:\n  version: 1\n  version: 2\n").has_value());
  EXPECT_FALSE(read_frontmatter("metadata:\n  nested: {a: b}\n").has_value());
  EXPECT_FALSE(read_frontmatter("license: [MIT]\n").has_value());
}

TEST(SkillMarkdown, FrontmatterAsTypedJson) {
  auto json = frontmatter_json(
      "name: a\nversion: 1\nquoted: '1'\nratio: 1.5\nflag: true\nnone: ~\nhex: 0x1f\nbig: 99999999999999999999\n"
      "list: [x, 2]\nneg: -3\n");
  ASSERT_TRUE(json.has_value()) << json.error().to_string();
  EXPECT_EQ(base::to_compact(*json),
            R"({"name":"a","version":1,"quoted":"1","ratio":1.5,"flag":true,"none":null,"hex":31,"big":1e+20,)"
            R"("list":["x",2],"neg":-3})");
  EXPECT_FALSE(frontmatter_json("a: 1\na: 2\n").has_value());
  EXPECT_FALSE(frontmatter_json("").has_value());
  // Nesting past 64 levels and an alias bomb are refused, not expanded.
  std::string deep = "a: ";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  EXPECT_FALSE(frontmatter_json(deep).has_value());
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + prev;
    bomb += "]\n";
    prev = c;
  }
  auto exploded = frontmatter_json(bomb);
  ASSERT_FALSE(exploded.has_value());
  EXPECT_EQ(exploded.error().to_string(), "expands to too many nodes");
}

TEST(SkillFile, DirectoryNameMustMatch) {
  test_support::TempDir dir;
  write(dir.path() / "alpha/SKILL.md", skill_md("beta"));
  auto skill = parse_skill_file(dir.path() / "alpha/SKILL.md");
  ASSERT_FALSE(skill.has_value());
  EXPECT_EQ(skill.error().display(),
            "name `alpha` (dir) does not match frontmatter name `beta` in " + (dir.path() / "alpha/SKILL.md").string());
  write(dir.path() / "bad/SKILL.md", std::string("---\nname: bad\ndescription: \xFF\n---\n"));
  EXPECT_EQ(parse_skill_file(dir.path() / "bad/SKILL.md").error().display(),
            "failed to read " + (dir.path() / "bad/SKILL.md").string());
}

TEST(LoadSkills, OrderDuplicatesAndSkips) {
  test_support::TempDir first;
  test_support::TempDir second;
  write(first.path() / "b-skill/SKILL.md", skill_md("b-skill"));
  write(first.path() / "a-skill/SKILL.md", skill_md("a-skill"));
  write(first.path() / "x/SKILL.md", skill_md("x", "first"));
  write(first.path() / "broken/SKILL.md", "no front matter");
  write(first.path() / "loose.md", "not a skill directory");
  fs::create_directories(first.path() / "empty");
  write(second.path() / "x/SKILL.md", skill_md("x", "second"));
  write(second.path() / "c/SKILL.md", skill_md("c"));
  fs::create_directory_symlink(second.path() / "c", first.path() / "linked-c");

  telemetry::CaptureSink sink;
  const auto skills = load_skills({first.path(), first.path() / "missing", second.path()});
  std::vector<std::string> names;
  for (const Skill& s : skills) names.push_back(s.name);
  // "linked-c" holds skill "c", whose directory name differs: skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"a-skill", "b-skill", "x", "c"}));
  EXPECT_EQ(skills[2].description, "first");
  EXPECT_EQ(skills[0].path, (first.path() / "a-skill" / "SKILL.md").string());
  EXPECT_EQ(sink.count("duplicate skill name; first-wins"), 1u);
  EXPECT_EQ(sink.count("skills_dir unreadable; skipping"), 1u);
  EXPECT_EQ(sink.count("skipping invalid skill"), 2u);
  EXPECT_TRUE(load_skills({}).empty());
}

// Entries the scan cannot read are passed over and the scan goes on: a
// locked skill directory, a link loop and the entries of a skills directory
// that may be listed but not searched silently, an unreadable SKILL.md with
// its warning, a locked skills directory with its own. A skill directory
// that may be searched but not listed still gives its SKILL.md. Root reads
// every entry, so the scan runs in a child that has given up its privileges.
TEST(LoadSkills, EntriesThatCannotBeReadAreSkipped) {
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path first = dir.path() / "first";
  const fs::path locked_dir = dir.path() / "locked-dir";
  const fs::path list_only = dir.path() / "list-only";
  const fs::path last = dir.path() / "last";
  write(first / "a-skill/SKILL.md", skill_md("a-skill"));
  write(first / "b-locked/SKILL.md", skill_md("b-locked"));
  write(first / "c-unreadable/SKILL.md", skill_md("c-unreadable"));
  write(first / "d-skill/SKILL.md", skill_md("d-skill"));
  fs::create_symlink(first / "e-loop", first / "e-loop");
  write(first / "f-search-only/SKILL.md", skill_md("f-search-only"));
  write(locked_dir / "g-hidden/SKILL.md", skill_md("g-hidden"));
  write(list_only / "i-unsearchable/SKILL.md", skill_md("i-unsearchable"));
  write(last / "h-after/SKILL.md", skill_md("h-after"));
  fs::permissions(first / "b-locked", fs::perms::none);
  fs::permissions(first / "c-unreadable/SKILL.md", fs::perms::none);
  fs::permissions(first / "f-search-only", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(locked_dir, fs::perms::none);
  fs::permissions(list_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const std::string out = test_support::in_unprivileged_child([&] {
    telemetry::CaptureSink sink;
    std::string text;
    for (const Skill& s : load_skills({first, locked_dir, list_only, last})) text += s.name + "\n";
    text += "invalid " + std::to_string(sink.count("skipping invalid skill")) + "\n";
    text += "unreadable dir " + std::to_string(sink.count("skills_dir unreadable; skipping")) + "\n";
    return text;
  });
  for (const fs::path& p :
       {first / "b-locked", first / "c-unreadable/SKILL.md", first / "f-search-only", locked_dir, list_only}) {
    fs::permissions(p, fs::perms::owner_all);
  }
  ASSERT_NE(out, "child failed") << "could not drop privileges";
  EXPECT_EQ(out, "a-skill\nd-skill\nf-search-only\nh-after\ninvalid 1\nunreadable dir 1\n");
}

// A null scalar is taken as its text, as any other scalar is; only an empty
// value is empty.
TEST(LoadSkills, NullScalarsAreTheirText) {
  struct Case {
    std::string dir;
    std::string front;
    std::string description;  // "<skipped>" when the skill is refused
  };
  const std::vector<Case> cases = {
      {"null", "name: null\ndescription: ~", "~"},
      {"tilde", "name: tilde\ndescription: null # none given", "null"},
      {"upper", "name: upper\ndescription: NULL", "NULL"},
      {"word", "name: word\ndescription: nullish", "nullish"},
      {"empty", "name: empty\ndescription:", "<skipped>"},
      {"blank", "name: blank\ndescription:\nlicense: null", "<skipped>"},
      {"before", "name: before\ndescription:\nnull: x", "<skipped>"},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) write(dir.path() / c.dir / "SKILL.md", "---\n" + c.front + "\n---\nBody.");
  const auto skills = load_skills({dir.path()});
  std::map<std::string, std::string> found;
  for (const Skill& s : skills) found[s.name] = s.description;
  for (const Case& c : cases) {
    auto it = found.find(c.dir);
    EXPECT_EQ(it == found.end() ? "<skipped>" : it->second, c.description) << c.dir;
  }
  auto front = read_frontmatter("name: a\ndescription: d\nlicense: ~\nmetadata:\n  version: null\n");
  ASSERT_TRUE(front.has_value()) << front.error().to_string();
  EXPECT_EQ(front->license, "~");
  EXPECT_EQ(front->metadata.at("version"), "null");
}

TEST(RetainRunnable, HidesDocumentSkillsWithoutPython) {
  std::vector<Skill> skills;
  for (const char* n : {"pdf", "docx", "pdf-tools", "pptx", "xlsx", "notes"}) skills.push_back({n, "d", "", ""});
  telemetry::CaptureSink sink;
  std::vector<Skill> none = skills;
  retain_runnable_with(none, [](std::string_view) { return false; });
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].name, "pdf-tools");
  EXPECT_EQ(none[1].name, "notes");
  EXPECT_EQ(sink.count("shipped skill not advertised: no python interpreter on PATH"), 4u);
  std::vector<Skill> python = skills;
  retain_runnable_with(python, [](std::string_view p) { return p == "python"; });
  EXPECT_EQ(python.size(), skills.size());
}

TEST(EmbeddedSkills, RegistryKeepsParsedDocuments) {
  EXPECT_EQ(embedded::embedded_skill("registry_test"), std::nullopt);
  const Skill added =
      embedded::add_embedded_skill({"registry_test",
                                    "---\nname: __internal_registry_test\ndescription: For tests.\n---\nUse it.\n",
                                    {{"notes/a.md", "note"}}});
  EXPECT_EQ(added, (Skill{"__internal_registry_test", "For tests.", "Use it.\n", "internal://registry_test"}));
  EXPECT_EQ(embedded::embedded_skill("registry_test"), added);
  EXPECT_EQ(embedded::embedded_skill_file("registry_test", "notes/a.md"), "note");
  EXPECT_EQ(embedded::embedded_skill_file("registry_test", "missing"), std::nullopt);
  EXPECT_DEATH(embedded::add_embedded_skill({"broken_doc", "no front matter", {}}),
               "embedded __internal_broken_doc/SKILL.md must parse");
}

}  // namespace
}  // namespace skills
