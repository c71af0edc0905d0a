/*
 * Checks the JSON form and the arithmetic of the usage counts. Reading is driven by a table that
 * pairs each input text with the value it must give, or with nullopt where it must be refused.
 * Writing and adding are checked at the 64-bit limit as well as with small numbers.
 */
#include "session/context_usage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace session {
namespace {

TEST(ContextUsageTest, WritesCompactJsonInKeyOrder) {
  EXPECT_EQ((ContextUsage{12, 34}.to_json()), R"({"input_tokens":12,"output_tokens":34})");
  EXPECT_EQ((ContextUsage{UINT64_MAX, 0}.to_json()), R"({"input_tokens":18446744073709551615,"output_tokens":0})");
}

TEST(ContextUsageTest, ReadsObjectsAndPairsAndRefusesTheRest) {
  // The refused number just above the limit, 18446744073709551616, is one more than the accepted
  // UINT64_MAX, so the two rows pin the exact boundary.
  const std::vector<std::pair<std::string, std::optional<ContextUsage>>> cases = {
      {R"({"input_tokens":1,"output_tokens":2})", ContextUsage{1, 2}},
      {R"({"output_tokens":2,"extra":"x","input_tokens":1})", ContextUsage{1, 2}},
      {R"([7, 9])", ContextUsage{7, 9}},
      {R"({"input_tokens":18446744073709551615,"output_tokens":0})", ContextUsage{UINT64_MAX, 0}},
      {R"({"input_tokens":1})", std::nullopt},
      {R"({"input_tokens":1,"output_tokens":2,"input_tokens":3})", std::nullopt},
      {R"({"input_tokens":-1,"output_tokens":2})", std::nullopt},
      {R"({"input_tokens":1.5,"output_tokens":2})", std::nullopt},
      {R"({"input_tokens":"1","output_tokens":2})", std::nullopt},
      {R"({"input_tokens":18446744073709551616,"output_tokens":0})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"(42)", std::nullopt},
      {R"(not json)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto read = ContextUsage::from_json(text);
    if (expected) {
      ASSERT_TRUE(read.has_value()) << text << ": " << read.error().to_string();
      EXPECT_EQ(*read, *expected) << text;
    } else {
      EXPECT_FALSE(read.has_value()) << text;
    }
  }
}

TEST(ContextUsageTest, AddSaturates) {
  // The fields saturate independently: the input is one below the limit and stops at UINT64_MAX,
  // while the output is plain 5 + 6 = 11.
  ContextUsage usage{UINT64_MAX - 1, 5};
  usage.add(10, 6);
  EXPECT_EQ(usage, (ContextUsage{UINT64_MAX, 11}));
}

}  // namespace
}  // namespace session
