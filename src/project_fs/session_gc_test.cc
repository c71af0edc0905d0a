#include "project_fs/session_gc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace project_fs::session_gc {
namespace {

TEST(SessionGcTest, ProjectIdFromSessionKey) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"proj-1:sess-9", "proj-1"},
      {"  Proj-1 : x ", "Proj-1"},
      {"topic:abc", std::nullopt},
      {"TOPIC:abc", std::nullopt},
      {"proj:Topic:abc", std::nullopt},
      {"plain-key", std::nullopt},
      {":abc", std::nullopt},
      {"  :abc", std::nullopt},
      {"a:b:c", "a"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(parse_project_id_from_session_key(key), expected) << key;
}

}  // namespace
}  // namespace project_fs::session_gc
