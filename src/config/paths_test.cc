/*
 * Checks expand_home with HOME fixed through ScopedEnv, so results do not depend on the account
 * running the tests; only the empty-HOME test reaches the password database and accepts either
 * outcome.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include "config/test_env.h"

namespace config::paths {
namespace {

TEST(ExpandHomeTest, LeadingHomeReferences) {
  test::ScopedEnv env;
  env.set("HOME", "/home/u");
  struct Case {
    const char* in;
    const char* out;
  };
  // A reference must be followed by a slash or the end of the text, so "~user/docs" and
  // "$HOMEDIR/x" stay unchanged.
  const Case cases[] = {
      {"", ""},
      {"~", "/home/u"},
      {"$HOME", "/home/u"},
      {"~/", "/home/u/"},
      {"~/docs/a.txt", "/home/u/docs/a.txt"},
      {"$HOME/docs", "/home/u/docs"},
      {"$HOME/", "/home/u/"},
      {"~//etc", "/etc"},  // an absolute rest replaces the home directory
      {"~user/docs", "~user/docs"},
      {"$HOMEDIR/x", "$HOMEDIR/x"},
      {"a/~/b", "a/~/b"},
      {"/x/$HOME/y", "/x/$HOME/y"},
      {"~~", "~~"},
      {"relative/path", "relative/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
}

TEST(ExpandHomeTest, HomeWithTrailingSlashAndInvalidBytes) {
  test::ScopedEnv env;
  env.set("HOME", "/home/v/");
  EXPECT_EQ(expand_home("~/x"), "/home/v/x");
  // The byte ff cannot occur in UTF-8 and comes back as U+FFFD, the bytes ef bf bd.
  env.set("HOME", "/home/\xff");
  EXPECT_EQ(expand_home("~/x"), "/home/\xef\xbf\xbd/x");
}

TEST(ExpandHomeTest, EmptyHomeFallsBackToThePasswordDatabase) {
  test::ScopedEnv env;
  env.set("HOME", "");
  const std::string expanded = expand_home("~/x");
  // Either the account's home directory or, without one, the input.
  EXPECT_TRUE(expanded == "~/x" || (expanded.ends_with("/x") && expanded.starts_with("/"))) << expanded;
}

}  // namespace
}  // namespace config::paths
