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

// A peer may echo a secret percent-encoded or in base64; those forms of the
// secret on its own are redacted, other encodings and parts of one are not.
TEST(Secrets, EncodedFormsOfAListedSecretAreReplaced) {
  register_secret("sk//~>?g?:ckey");
  register_secret("plain-unreserved-token");
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"percent-encoded, upper-case hex", "t=sk%2F%2F~%3E%3Fg%3F%3Ackey&x=1", "t=[redacted]&x=1"},
      {"percent-encoded, lower-case hex", "t=sk%2f%2f~%3e%3fg%3f%3ackey", "t=[redacted]"},
      {"base64", "Basic c2svL34+P2c/OmNrZXk=", "Basic [redacted]"},
      {"base64 without padding", "k=c2svL34+P2c/OmNrZXk;", "k=[redacted];"},
      {"base64url", "k=c2svL34-P2c_OmNrZXk=", "k=[redacted]"},
      {"base64url without padding", "k=c2svL34-P2c_OmNrZXk&", "k=[redacted]&"},
      {"base64 of an unreserved one", "cGxhaW4tdW5yZXNlcnZlZC10b2tlbg==", "[redacted]"},
      {"hex of mixed case stays", "sk%2f%2F~%3E%3Fg%3F%3Ackey", "sk%2f%2F~%3E%3Fg%3F%3Ackey"},
      {"a part of the percent form stays", "sk%2F%2F~%3E", "sk%2F%2F~%3E"},
      {"base64 of a longer text stays", "eHNrLy9+Pj9nPzpja2V5", "eHNrLy9+Pj9nPzpja2V5"},
      {"hex of the secret stays", "736b2f2f7e3e3f673f3a636b6579", "736b2f2f7e3e3f673f3a636b6579"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text), c.want) << c.name;
    EXPECT_EQ(contains_secret(c.text), c.text != c.want) << c.name;
  }
}

// Where listed texts overlap, no byte of either is left between them.
TEST(Secrets, OverlappingMatchesBecomeOneRedaction) {
  register_secret("ovl-aaaa-bbbb");
  register_secret("bbbb-cccc-dd");
  EXPECT_EQ(redact_secrets("x ovl-aaaa-bbbb-cccc-dd y"), "x [redacted] y");
  EXPECT_EQ(redact_secrets("bbbb-cccc-ddovl-aaaa-bbbb"), "[redacted][redacted]");
}

// The values of a configuration are listed with their own bounds: short and
// over-long ones not at all, and however many a configuration holds, a held
// credential stays listed while the oldest configured values make room.
TEST(Secrets, ConfiguredValuesNeverPushAHeldCredentialOut) {
  register_secret("held-before-the-flood");
  register_configured_secrets({"cfg-value-listed-1", "short", std::string(kLongestConfiguredSecret + 1, 'v')});
  EXPECT_EQ(redact_secrets("echo cfg-value-listed-1"), "echo [redacted]");
  EXPECT_EQ(redact_secrets("echo short"), "echo short");
  EXPECT_FALSE(contains_secret(std::string(kLongestConfiguredSecret + 1, 'v')));
  std::vector<std::string> flood;
  for (int i = 0; i < 5000; ++i) flood.push_back("cfg-flood-" + std::to_string(i) + "-value");
  register_configured_secrets(flood);
  EXPECT_EQ(redact_secrets("held-before-the-flood"), "[redacted]");
  EXPECT_EQ(redact_secrets("cfg-flood-4999-value"), "[redacted]");
  EXPECT_EQ(redact_secrets("cfg-flood-0-value"), "cfg-flood-0-value");
  EXPECT_EQ(redact_secrets("cfg-value-listed-1"), "cfg-value-listed-1");
  // A held credential given again as configured keeps its place.
  register_configured_secrets({"held-before-the-flood"});
  register_configured_secrets(flood);
  EXPECT_EQ(redact_secrets("held-before-the-flood"), "[redacted]");
}

// What the process itself sends in full (the tracker's environment and
// release) is never blanked out by a configured value within it, whichever
// was registered first; held credentials are not affected.
TEST(Secrets, NoConfiguredValueWithinWhatIsSentInFullIsListed) {
  register_configured_secrets({"cfg-before-sent", "cfg-elsewhere-listed"});
  register_sent_in_full("release-cfg-before-sent-1");
  register_sent_in_full("production-sent-local");
  register_configured_secrets({"production-sent", "production-sent-local", "cfg-after-sent-other"});
  register_secret("held-within-sent-value");
  register_sent_in_full("x-held-within-sent-value-y");
  for (const std::string text : {"cfg-before-sent", "production-sent", "production-sent-local"}) {
    EXPECT_EQ(redact_secrets("env " + text + "!"), "env " + text + "!") << text;
  }
  EXPECT_EQ(redact_secrets("env cfg-elsewhere-listed cfg-after-sent-other"), "env [redacted] [redacted]");
  EXPECT_EQ(redact_secrets("x-held-within-sent-value-y"), "x-[redacted]-y");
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
