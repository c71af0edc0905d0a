#include "git_project_fs/remote.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace git_project_fs {
namespace {

struct AuthUrlCase {
  std::string url;
  std::optional<std::string> token;  // nullopt: not of the installation form
  std::string clean_url;
};

TEST(ParseInstallationAuthUrl, SplitsOnlyTheInstallationTokenForm) {
  const AuthUrlCase cases[] = {
      {"https://x-access-token:ghs_abc@github.com/o/r.git", "ghs_abc", "https://github.com/o/r.git"},
      {"  https://x-access-token:t@github.com/o/r.git\n", "t", "https://github.com/o/r.git"},
      {"https://x-access-token:a%40b@host/r", "a@b", "https://host/r"},
      {"https://x-access-token:a%2fb%2F@host/r", "a/b/", "https://host/r"},
      {"https://x-access-token:tok%4@host/r", "tok%4", "https://host/r"},
      {"https://x-access-token:tok%zz@host/r", "tok%zz", "https://host/r"},
      {"https://x-access-token:t@first@second/r", "t", "https://first@second/r"},
      {"https://x-access-token:t@", "t", "https://"},
      {"https://x-access-token:t@host:8443/r?x=1", "t", "https://host:8443/r?x=1"},
      {"https://x-access-token: t @host/r", " t ", "https://host/r"},
      {"https://x-access-token:%ff@host/r", "\xEF\xBF\xBD", "https://host/r"},
      {"http://x-access-token:t@host/r", std::nullopt, ""},
      {"HTTPS://x-access-token:t@host/r", std::nullopt, ""},
      {"https://X-Access-Token:t@host/r", std::nullopt, ""},
      {"https://oauth2:t@host/r", std::nullopt, ""},
      {"https://x-access-token:t", std::nullopt, ""},
      {"https://x-access-token:@host/r", std::nullopt, ""},
      {"https://host/r", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto auth = parse_installation_auth_url(c.url);
    if (!c.token) {
      EXPECT_FALSE(auth.has_value());
      continue;
    }
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->token, *c.token);
    EXPECT_EQ(auth->clean_url, c.clean_url);
  }
}

}  // namespace
}  // namespace git_project_fs
