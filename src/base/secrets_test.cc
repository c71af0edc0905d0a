#include "base/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/credentials.h"

namespace base {
namespace {

// The list is process-wide: every test here uses secrets of its own.
TEST(Secrets, ListedSecretsAreReplacedWherever) {
  register_secret("  tok-aaaa-1111-listed  ");
  register_secret("tok-aaaa-1111-listed-longer");
  register_secret("short7!");  // below the shortest length: never listed
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"alone", "tok-aaaa-1111-listed", "[redacted]"},
      {"in a status message", "denied for tok-aaaa-1111-listed (7)", "denied for [redacted] (7)"},
      {"twice, back to back", "tok-aaaa-1111-listedtok-aaaa-1111-listed", "[redacted][redacted]"},
      {"one holding another is replaced whole", "k=tok-aaaa-1111-listed-longer;", "k=[redacted];"},
      {"a short secret stays", "the short7! word", "the short7! word"},
      {"a part of one stays", "tok-aaaa-1111", "tok-aaaa-1111"},
      {"nothing listed in it", "plain words", "plain words"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text), c.want) << c.name;
    EXPECT_EQ(contains_secret(c.text), c.text != c.want) << c.name;
  }
}

TEST(Secrets, CredentialScrubbingRedactsListedSecretsOfAnyShape) {
  register_secret("wt_bbbb_2222_listed");
  EXPECT_EQ(scrub_credentials("rpc failed: bad wt_bbbb_2222_listed here"), "rpc failed: bad [redacted] here");
  // The shapes it masked before still are.
  EXPECT_EQ(scrub_credentials("Bearer abcdefgh wt_bbbb_2222_listed"), "Bearer *** [redacted]");
}

TEST(Secrets, RegisteringWhileOthersRedact) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string secret = "thr-" + std::to_string(t) + "-secret-" + std::to_string(i);
        register_secret(secret);
        EXPECT_EQ(redact_secrets("x " + secret + " y"), "x [redacted] y");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace base
