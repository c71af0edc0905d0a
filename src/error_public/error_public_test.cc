#include "error_public/error_public.h"

#include <gtest/gtest.h>

#include <string>

namespace error_public {
namespace {

using K = PublicErrorKind;

const std::string kRunFailed = "The agent run failed. Try again.";
const std::string kActionFailed = "Couldn't complete this action. Try again.";
const std::string kGitFailed = "Couldn't complete the git operation. Try again.";
const std::string kTimedOut = "The request timed out. Try again.";
const std::string kActionTimedOut =
    "The request timed out. It may still have completed: check its effect before retrying.";
const std::string kUnreachable = "Couldn't reach workspace services. Try again.";
const std::string kRateLimited = "The model is rate-limited. Try again in a moment.";
const std::string kTooLong = "The conversation is too long for this model.";
const std::string kSpendingLimit = "The workspace has reached its model spending limit.";
const std::string kModelNotEnabled = "This model isn't enabled for this workspace.";
const std::string kCredentialsRejected = "The workspace's model credentials were rejected. Try again in a moment.";

struct Case {
  std::string text;
  std::string model;  // classify(Model, text, false)
  std::string tool;   // classify(Tool, text, true)
};

TEST(ClassifyTest, Table) {
  const std::string long300(300, 'a');
  const std::string long2001(2001, 'b');
  const std::string long_paused = "paused: " + std::string(3000, 'p');
  const std::string long_pausedx = "pausedx" + std::string(1000, 'p');
  const std::string long_denied = "denied" + std::string(3000, 'd');
  const Case cases[] = {
      // empty and blank: the generic sentence of each
      {"", kRunFailed, kActionFailed},
      {" \t\n ", kRunFailed, kActionFailed},
      // pause and denial texts pass through unchanged, trimmed, whatever their length
      {"  paused  ", "paused", "paused"},
      {long_paused, long_paused, long_paused},
      {"waiting \x01nivra.paused:{\"id\":1}", "waiting \x01nivra.paused:{\"id\":1}",
       "waiting \x01nivra.paused:{\"id\":1}"},
      {long_pausedx, kRunFailed, long_pausedx},  // no pass-through: replaced as too long for a run
      {"Paused: by user", "Paused: by user", "Paused: by user"},
      {long_denied, long_denied, long_denied},
      {"denied: timed out waiting", "denied: timed out waiting", "denied: timed out waiting"},
      {"Tool call denied by policy", "Tool call denied by policy", "Tool call denied by policy"},
      {"Ask denied", "Ask denied", "Ask denied"},
      {"ToolCallError: denied (grpc)", "ToolCallError: denied (grpc)", "ToolCallError: denied (grpc)"},
      {"x \x01nivra.denied y", "x \x01nivra.denied y", "x \x01nivra.denied y"},
      // a pass-through text never carries a credential
      {"denied: push to https://x-access-token:ghp_s3cret@github.com/o/r failed",
       "denied: push to https://***@github.com/o/r failed", "denied: push to https://***@github.com/o/r failed"},
      {"paused: Authorization: Bearer abc.def", "paused: Authorization: ***", "paused: Authorization: ***"},
      // credentials in a URL
      {"fatal: git fetch https://x-access-token:ghp_1@github.com/o/r", kRunFailed, kGitFailed},
      {"x-access-token:abc rejected", kRunFailed, kActionFailed},
      {"worktree add failed for x-access-token:abc", kRunFailed, kGitFailed},
      // time-outs, in any letter case
      {"Request Timed Out", kTimedOut, kActionTimedOut},
      {"deadline: TIMEOUT after 30s", kTimedOut, kActionTimedOut},
      // unreachable
      {"tcp connect error: Connection refused (os error 111)", kUnreachable, kUnreachable},
      {"dns error: failed to lookup", kUnreachable, kUnreachable},
      {"http client: request to http://x failed: could not resolve host", kUnreachable, kUnreachable},
      // model rows
      {"Rate limit reached for requests", kRateLimited, "Rate limit reached for requests"},
      {"Too Many Requests", kRateLimited, "Too Many Requests"},
      {"upstream said 429", kRateLimited, "upstream said 429"},
      {"status 429 from proxy", kRateLimited, "status 429 from proxy"},
      {"(429)", kRateLimited, "(429)"},
      {"code 4290 seen", "code 4290 seen", "code 4290 seen"},
      {"id 1429 seen", "id 1429 seen", "id 1429 seen"},
      {"v429x", "v429x", "v429x"},
      {"This model's maximum context length is 8192 tokens", kTooLong,
       "This model's maximum context length is 8192 tokens"},
      {"Budget has been exceeded! Current cost: 12", kSpendingLimit, "Budget has been exceeded! Current cost: 12"},
      {"team not allowed to access model gpt-x", kModelNotEnabled, "team not allowed to access model gpt-x"},
      {"Invalid model name passed", kModelNotEnabled, "Invalid model name passed"},
      {"Authentication Error, Invalid API key", kCredentialsRejected, "Authentication Error, Invalid API key"},
      {"got 401 back", kCredentialsRejected, "got 401 back"},
      {"forbidden: 403", kCredentialsRejected, "forbidden: 403"},
      // tool rows
      {"open config.yaml: No such file or directory (os error 2)", kRunFailed, "File not found."},
      {"File not found: a.txt", "File not found: a.txt", "File not found."},
      {"write /etc/x: Permission denied", "write /etc/x: Permission denied", "Permission denied."},
      // internal detail
      {"LiteLLM proxy error", kRunFailed, kActionFailed},
      {"error from litellm", kRunFailed, kActionFailed},
      {"read failed (os error 5)", kRunFailed, "read failed (os error 5)"},
      {"status: Internal, message: boom", kRunFailed, kActionFailed},
      {"rpc error: code = Unavailable", kRunFailed, kActionFailed},
      {"transport error", kRunFailed, kActionFailed},
      {"sql: no rows in result set", kRunFailed, kActionFailed},
      {"pq: duplicate key", kRunFailed, kActionFailed},
      {"postgres said no", kRunFailed, kActionFailed},
      {"OpenSearch cluster red", kRunFailed, kActionFailed},
      {"Traceback (most recent call last):", kRunFailed, kActionFailed},
      {"thread panicked, stack backtrace:", kRunFailed, kActionFailed},
      {"task failed in '/src/x.cc'", kRunFailed, kActionFailed},
      {"task failed in \"/src/x.cc\"", kRunFailed, kActionFailed},
      {"spawn git failed", kRunFailed, kGitFailed},
      {"git: spawn git failed", kRunFailed, kGitFailed},
      {"grpc: stream removed", kRunFailed, kActionFailed},
      {"UNKNOWN: {grpc_status:14, grpc_message:\"x\"}", kRunFailed, kActionFailed},
      {"chttp2 transport closed", kRunFailed, kActionFailed},
      {"http client: status 500 from http://proxy", kRunFailed, kActionFailed},
      // length
      {long300, kRunFailed, long300},
      {long2001, kRunFailed, kActionFailed},
      {"git checkout: " + long2001, kRunFailed, kGitFailed},
      // short plain texts pass, in their own case, trimmed
      {"  Session not found  ", "Session not found", "Session not found"},
      {"Canvas 'Q3' has no pages", "Canvas 'Q3' has no pages", "Canvas 'Q3' has no pages"},
      {"login as https://bob:pw@example.com failed", "login as https://***@example.com failed",
       "login as https://***@example.com failed"},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.substr(0, 80);
    EXPECT_EQ(classify(K::Model, c.text, false), c.model) << "Model: " << label;
    EXPECT_EQ(classify(K::Tool, c.text, true), c.tool) << "Tool: " << label;
  }
}

TEST(ClassifyTest, CredentialNeverReachesTheResult) {
  for (const char* text : {"git push https://x-access-token:ghp_SECRET@github.com failed", "x-access-token:ghp_SECRET",
                           "fatal: x-access-token:ghp_SECRET in worktree"}) {
    for (const auto kind : {K::Model, K::Tool}) {
      EXPECT_EQ(classify(kind, text, kind == K::Tool).find("SECRET"), std::string::npos) << text;
    }
  }
}

TEST(HasStatusTest, WholeWordsInTheUnicodeSense) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"429", true},
      {"error 429", true},
      {"429 error", true},
      {"(429)", true},
      {"code=429;", true},
      {"4290", false},
      {"1429", false},
      {"a429", false},
      {"429b", false},
      {"\xc3\xa9"
       "429",
       false},
      {"429\xc3\xa9", false},
      {"\xd9\xa3"
       "429",
       false},
      {"\xe2\x80\x94"
       "429",
       true},
      {"4291 then 429", true},
      {"", false},
      {"42", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_status(c.text, "429"), c.expected) << c.text;
}

TEST(LooksInternalTest, OsErrorOnlyForRuns) {
  EXPECT_TRUE(looks_internal("x (os error 2)", "x (os error 2)", false));
  EXPECT_FALSE(looks_internal("x (os error 2)", "x (os error 2)", true));
  EXPECT_TRUE(looks_internal("x", "x-access-token:y", true));
  EXPECT_EQ(fallback(K::Tool, "git: bad", true), kGitFailed);
  EXPECT_EQ(fallback(K::Model, "git: bad", false), kRunFailed);
  EXPECT_EQ(fallback(K::Model, "git: bad", true), kActionFailed);
}

}  // namespace
}  // namespace error_public
