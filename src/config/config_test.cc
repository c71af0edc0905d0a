/*
 * Checks the order of the three sources of compaction settings, and that names match whole and by
 * case.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(ResolveModelCompactionTest, BuiltInTableMatchesWholeNamesOnly) {
  struct Case {
    const char* model;
    ModelCompaction expected;
  };
  // 128000 is also the default, so only the 300000 and 200000 rows show a hit in the table. The
  // dated gpt-5-mini falls to 128000, which rules out matching by prefix.
  const Case cases[] = {
      {"gpt-4o", {128000, 80, true}},
      {"gpt-4o-mini", {128000, 80, true}},
      {"gpt-5-mini", {300000, 80, true}},
      {"claude-3-opus-20240229", {200000, 80, true}},
      {"claude-3-5-sonnet-20241022", {200000, 80, true}},
      {"gpt-5-mini-2025-08-07", {128000, 80, true}},
      {"GPT-5-MINI", {128000, 80, true}},
      {"claude-3-opus", {128000, 80, true}},
      {"", {128000, 80, true}},
  };
  const Config config;
  for (const auto& c : cases) EXPECT_EQ(config.resolve_model_compaction(c.model), c.expected) << c.model;
}

TEST(ResolveModelCompactionTest, ConfiguredEntriesComeFirst) {
  Config config;
  // Makes the map present but empty, which must act like an absent one.
  config.compaction_by_model.emplace();
  EXPECT_EQ(config.resolve_model_compaction("gpt-5-mini").context_window, 300000u);  // empty table: built-in
  (*config.compaction_by_model)["gpt-5-mini"] = {1000, 50, false};
  (*config.compaction_by_model)["custom"] = {64000, 90, true};
  EXPECT_EQ(config.resolve_model_compaction("gpt-5-mini"), (ModelCompaction{1000, 50, false}));
  EXPECT_EQ(config.resolve_model_compaction("custom"), (ModelCompaction{64000, 90, true}));
  EXPECT_EQ(config.resolve_model_compaction("Custom"), (ModelCompaction{128000, 80, true}));
  // A configured map does not hide built-in entries for names it lacks.
  EXPECT_EQ(config.resolve_model_compaction("claude-3-opus-20240229").context_window, 200000u);
}

}  // namespace
}  // namespace config
