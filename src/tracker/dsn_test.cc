#include "tracker/dsn.h"

#include <gtest/gtest.h>

namespace tracker {
namespace {

TEST(DsnTest, ParsesEveryPart) {
  const auto dsn = parse_dsn("https://pub:sec@o1.ingest.example.com:8443/prefix/sub/42");
  ASSERT_TRUE(dsn) << dsn.error().to_string();
  EXPECT_EQ(dsn->scheme, "https");
  EXPECT_EQ(dsn->public_key, "pub");
  EXPECT_EQ(dsn->secret_key, "sec");
  EXPECT_EQ(dsn->host, "o1.ingest.example.com");
  EXPECT_EQ(dsn->port, 8443);
  EXPECT_EQ(dsn->path, "/prefix/sub/");
  EXPECT_EQ(dsn->project_id, "42");
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.com:8443/prefix/sub/api/42/envelope/");
}

TEST(DsnTest, MinimalAndIpv6Forms) {
  const auto plain = parse_dsn("http://key@localhost/7");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->secret_key, std::nullopt);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->path, "/");
  EXPECT_EQ(plain->envelope_url(), "http://localhost/api/7/envelope/");
  const auto v6 = parse_dsn("https://key@[::1]:9000/3?ignored=1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 9000);
  EXPECT_EQ(v6->project_id, "3");
}

TEST(DsnTest, RefusesMalformedDsnsWithoutQuotingThem) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "no valid url provided"},
      {"not a url", "no valid url provided"},
      {"https://key@/1", "no valid url provided"},
      {"https://key@host:99999/1", "no valid url provided"},
      {"https://key@host:port/1", "no valid url provided"},
      {"https://key@[::1/1", "no valid url provided"},
      {"ftp://key@host/1", "no valid scheme"},
      {"https://host/1", "username is empty"},
      {"https://:secret@host/1", "username is empty"},
      {"https://key@host", "empty path"},
      {"https://key@host/", "invalid project id"},
      {"https://key@host/1/", "invalid project id"},
  };
  for (const auto& c : cases) {
    const auto dsn = parse_dsn(c.text);
    ASSERT_FALSE(dsn) << c.text;
    EXPECT_EQ(dsn.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tracker
