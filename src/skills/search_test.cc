/*
 * Tests the catalog index through real files in temporary directories, plus the tokenizer and the
 * snippet cut on plain strings. The writer's test lays out skill directories, writes an index and
 * compares its bytes; the search tests write index lines by hand, so they do not depend on the
 * writer. Expected scores are exact sums, so a change to any scoring weight shows up here.
 */
#include "skills/search.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace skills::search {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the file is complete when
// this returns.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, which then fails the comparison rather than the read.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each row is path, description, version.
google::protobuf::RepeatedPtrField<proto::SkillCatalogEntry> catalog(
    const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  google::protobuf::RepeatedPtrField<proto::SkillCatalogEntry> out;
  for (const auto& [path, description, version] : rows) {
    proto::SkillCatalogEntry* e = out.Add();
    e->set_path(path);
    e->set_description(description);
    e->set_version(version);
  }
  return out;
}

TEST(CatalogIndex, WritesValidDistinctSlugsWithRequirements) {
  test_support::TempDir root;
  const fs::path index = root.path() / "skills/__builtin" / std::string(kIndexFile);
  const fs::path builtin = index.parent_path();
  // The quotes keep the blanks around python3 in the YAML value, so the expected "(requires:
  // python3)" shows that the note is trimmed.
  write(builtin / "a/audit/SKILL.md", "---\nname: audit\ndescription: d\ncompatibility: ' python3 '\n---\nb");
  write(builtin / "a/has/SKILL.md", "---\nname: has\ndescription: d\ncompatibility: python3\n---\nb");
  write(builtin / "a/empty/SKILL.md", "---\nname: empty\ndescription: d\ncompatibility: python3\n---\nb");
  // 600 characters against a limit of 500: the expected line holds exactly 500.
  write(builtin / "a/long/SKILL.md",
        "---\nname: long\ndescription: d\ncompatibility: " + std::string(600, 'c') + "\n---\nb");
  // Front matter that does not parse costs the entry its note, not its place in the index.
  write(builtin / "a/broken/SKILL.md", "---\nname: [\n---\nb");
  // The first slug is valid only after trimming, and its second row is dropped as a duplicate. The
  // capitals, the three-part path and the empty path are dropped as invalid. marketing/seo has no
  // directory on disk, so it gets no note.
  ASSERT_TRUE(write_catalog_index(index, catalog({{" marketing/seo ", " SEO \"audit\" \xC3\xA9 ", "v1 "},
                                                  {"marketing/seo", "again", "v2"},
                                                  {"Marketing/SEO", "caps", ""},
                                                  {"a/b/c", "three", ""},
                                                  {"", "empty", ""},
                                                  {"a/audit", "Audit", ""},
                                                  {"a/has", "Needs python3 here", ""},
                                                  {"a/empty", "", ""},
                                                  {"a/long", "L", ""},
                                                  {"a/broken", "B", ""}})));
  // Lines keep the order of the entries. The version "v1 " keeps its trailing blank, unlike the
  // path and the description.
  EXPECT_EQ(slurp(index),
            "{\"path\":\"marketing/seo\",\"description\":\"SEO \\\"audit\\\" \xC3\xA9\",\"version\":\"v1 \"}\n"
            "{\"path\":\"a/audit\",\"description\":\"Audit (requires: python3)\",\"version\":\"\"}\n"
            "{\"path\":\"a/has\",\"description\":\"Needs python3 here\",\"version\":\"\"}\n"
            "{\"path\":\"a/empty\",\"description\":\"(requires: python3)\",\"version\":\"\"}\n"
            "{\"path\":\"a/long\",\"description\":\"L (requires: " +
                std::string(500, 'c') +
                ")\",\"version\":\"\"}\n"
                "{\"path\":\"a/broken\",\"description\":\"B\",\"version\":\"\"}\n");
  // Looks for dot-files other than the index, which is what a leftover temporary file is taken to
  // look like.
  for (const auto& e : fs::directory_iterator(builtin)) {
    EXPECT_TRUE(e.path() == index || !e.path().filename().string().starts_with("."))
        << "a temporary file was left: " << e.path();
  }
}

TEST(CatalogIndex, Tokenize) {
  // The accented letters are not ASCII, so they separate words and leave only the "t" between
  // them.
  EXPECT_EQ(tokenize("How to write Google-Ads_v2 / ÉTÉ"),
            (std::vector<std::string>{"how", "to", "write", "google", "ads", "v2", "t"}));
  EXPECT_TRUE(tokenize("--- / _").empty());
}

// Each test gets a fresh directory, and index() replaces whatever lines the test wrote before.
class CatalogSearch : public ::testing::Test {
 protected:
  void index(std::string_view lines) { write(index_, lines); }
  std::vector<SkillHit> search(std::string_view query, uint64_t limit = 8) {
    return search_catalog_index(index_, query, limit);
  }
  test_support::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path index_ = dir_.path() / std::string(kIndexFile);
};

TEST_F(CatalogSearch, Scores) {
  index(
      "{\"path\":\"marketing/google-ads\",\"description\":\"Write Google ADS copy\"}\n"
      "{\"path\":\"marketing/seo\",\"description\":\"SEO audits for marketing teams\"}\n"
      "{\"path\":\"ops/ad-hoc\",\"description\":\"nothing\"}\n");
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, int32_t>> hits;
  };
  // "ads" gets 50 for the path containing it, 20 for the path word and 5 for the description, 75
  // in all. The long query loses "how", "to" and "please"; "write", "google" and "ads" give 3 x 5
  // from the description, and the last two give 2 x 20 from the path, 55 in all. "the a of" has
  // only stop words and matches no path as a whole, so it finds nothing.
  const std::vector<Case> cases = {
      {"ads", {{"marketing/google-ads", 75}}},
      {"ad", {{"marketing/google-ads", 5}, {"ops/ad-hoc", 20}}},
      {"marketing/seo", {{"marketing/seo", 200}, {"marketing/google-ads", 20}}},
      {"  How to write Google Ads please ", {{"marketing/google-ads", 55}}},
      {"MARKETING", {{"marketing/google-ads", 70}, {"marketing/seo", 75}}},
      {"the a of", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    std::vector<SkillHit> hits = search(c.query);
    std::vector<std::pair<std::string, int32_t>> got;
    for (const SkillHit& h : hits) got.emplace_back(h.path, h.score);
    // Both sides are sorted by path, as this test checks scores only; the order of hits has its
    // own test.
    std::sort(got.begin(), got.end());
    auto want = c.hits;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
}

TEST_F(CatalogSearch, OrderLimitAndTies) {
  std::string lines;
  // Deliberately out of path order, so that file order and sorted order give different results
  // below.
  for (const char* p : {"t/d", "t/b", "t/e", "t/a", "t/c"}) {
    lines += "{\"path\":\"" + std::string(p) + "\",\"description\":\"tool\"}\n";
  }
  // Scores 75 (50 + 20 + 5) where the other lines score 5, and comes last in the file, so it has
  // to evict a hit when the heap is full.
  lines += "{\"path\":\"t/tool\",\"description\":\"tool\"}\n";
  index(lines);
  auto paths = [](const std::vector<SkillHit>& hits) {
    std::vector<std::string> out;
    for (const SkillHit& h : hits) out.push_back(h.path);
    return out;
  };
  EXPECT_EQ(paths(search("tool")), (std::vector<std::string>{"t/tool", "t/a", "t/b", "t/c", "t/d", "t/e"}));
  // k full of equal scores: a later equal hit is not taken, earlier lines win.
  EXPECT_EQ(paths(search("tool", 3)), (std::vector<std::string>{"t/tool", "t/b", "t/d"}));
  EXPECT_EQ(search("tool", 0).size(), 1u);
  std::string many;
  for (int i = 0; i < 40; ++i) many += "{\"path\":\"t/s" + std::to_string(i) + "\",\"description\":\"tool\"}\n";
  index(many);
  EXPECT_EQ(search("tool", 100).size(), 15u);
}

TEST_F(CatalogSearch, ReadsOnlyGoodLines) {
  // A repeated "path" key rejects its line, while a repeated unknown key such as "tags" does not.
  // The last line has blanks around it and no newline at its end, and is still read.
  index(
      "not json\n"
      "{\"description\":\"tool\"}\n"
      "{\"path\":\"Bad/Slug\",\"description\":\"tool\"}\n"
      "{\"path\":\"a/dup\",\"path\":\"a/dup2\",\"description\":\"tool\"}\n"
      "{\"path\":\"a/extra\",\"description\":\"tool\",\"tags\":[1],\"tags\":[2]}\n"
      "[\"a/array\",\"tool\",\"v1\"]\n"
      "\n   \n"
      "\xFF{\"path\":\"a/bytes\",\"description\":\"tool\"}\n"
      "{\"path\":\"a/number\",\"description\":5}\n"
      "  {\"path\":\"a/last\",\"description\":\"tool\"}  ");
  std::vector<std::string> got;
  for (const SkillHit& h : search("tool")) got.push_back(h.path);
  // The three hits score 5 each, so they come in path order.
  EXPECT_EQ(got, (std::vector<std::string>{"a/array", "a/extra", "a/last"}));
  EXPECT_TRUE(search_catalog_index(dir_.path() / "missing.jsonl", "tool", 8).empty());
}

TEST(CatalogSnippet, CutsAtABlankPastTheMiddle) {
  // Exactly 240 characters fit without an ellipsis, and outer blanks do not count towards them.
  EXPECT_EQ(snippet(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(snippet("  " + std::string(240, 'x') + "  "), std::string(240, 'x'));
  const std::string late = std::string(200, 'a') + " " + std::string(99, 'b');
  EXPECT_EQ(snippet(late), std::string(200, 'a') + "\xE2\x80\xA6");
  // The only blank, at position 50, is too early to cut at, so the text is cut inside the word at
  // 240.
  const std::string early = std::string(50, 'a') + " " + std::string(249, 'b');
  EXPECT_EQ(snippet(early), early.substr(0, 240) + "\xE2\x80\xA6");
  // Each of these letters takes two bytes, so the blank is character 130 but byte 260. Counting
  // bytes would end the head before reaching it.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";
  wide += " ";
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 130; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(snippet(wide), cut + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace skills::search
