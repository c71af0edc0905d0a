#include "base/credentials.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ScrubCredentialsTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"no secrets here", "no secrets here"},
      {"https://user:pass@host/path", "https://***@host/path"},
      {"ssh://token@host:22/repo", "ssh://***@host:22/repo"},
      {"https://host/path?user=a@b", "https://host/path?user=a@b"},
      {"https://host/a@b", "https://host/a@b"},
      {"mail bob@example.com at https://host", "mail bob@example.com at https://host"},
      {"https://a:b@c.d and http://e:f@g.h", "https://***@c.d and http://***@g.h"},
      {"X-Access-Token:abc123 denied", "X-Access-Token:*** denied"},
      {"x-access-token:abc@github.com", "x-access-token:***@github.com"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: ***"},
      {"authorization=Basic dXNlcjpwYXNz\nnext line", "authorization=***\nnext line"},
      {"{\"authorization\": \"Bearer xyz\"}", "{\"authorization\": \"***\"}"},
      {"{\"Authorization\":\"Basic dXNlcjpwdw==\"}", "{\"Authorization\":\"***\"}"},
      {"authorization=\"token t\" rest", "authorization=\"***\" rest"},
      {"sent bearer  tok_123, then failed", "sent bearer  ***, then failed"},
      {"BEARER\ttok", "BEARER\t***"},
      {"unbearer tok", "unbearer tok"},
      {"Bearer", "Bearer"},
      {"the bearer of bad news", "the bearer *** bad news"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_credentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
