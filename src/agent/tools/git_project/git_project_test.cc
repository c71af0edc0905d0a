// git_project against the in-process test manager: the description, schema
// and skill document, what a call sends, how answers are rendered, and the
// redaction of token shapes in everything the tool hands on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/frame/gate.h"
#include "agent/tools/git_project/git_project.h"
#include "base/json.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "skills/embedded.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/gated_tool_call.h"

namespace agent::tools::git_project {
namespace {

using test_support::Reply;

using test_support::call_tool;
using test_support::Outcome;

proto::GitHubQueryResponse answer(bool ok, std::string error, std::string result) {
  proto::GitHubQueryResponse r;
  r.set_ok(ok);
  r.set_error(std::move(error));
  r.set_result_json(std::move(result));
  return r;
}

const std::string kClassic = "ghp_" + std::string(36, 'A');
const std::string kFineGrained = "github_pat_11ABCDEFG0123456789_" + std::string(40, 'z');

class GitProjectTest : public ::testing::Test {
 protected:
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }
  std::shared_ptr<AgentTool> tool(std::string project = "proj-1") { return make_git_project(client_, project); }
  proto::GitHubQueryRequest last_sent() const {
    auto sent = manager_.requests_as<proto::GitHubQueryRequest>("GitHubQuery");
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? proto::GitHubQueryRequest() : sent.back();
  }

  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
};

TEST_F(GitProjectTest, DescriptionAndSchemaAreTheModelFacingTexts) {
  auto t = tool();
  EXPECT_EQ(t->name(), "git_project");
  EXPECT_EQ(t->description().size(), 449u);
  EXPECT_EQ(base::to_compact(t->parameters()),
            R"({"type":"object","properties":{"action":{"type":"string","enum":["projects.list","repo.info",)"
            R"("branches.list","prs.list","prs.get","prs.files","prs.commits","prs.checks","prs.reviews",)"
            R"("prs.comments","commits.compare"],"description":"Which inspection operation to run."},)"
            R"("project_id":{"type":"string","description":"Git-backed project UUID. Defaults to the current )"
            R"(session project. Use projects.list to discover IDs."},"number":{"type":"integer","description":)"
            R"("Pull request number (prs.get, prs.files, prs.commits, prs.checks, prs.reviews, prs.comments)."},)"
            R"("state":{"type":"string","description":"prs.list only: open (default), closed, or all."},)"
            R"("ref_name":{"type":"string","description":"Optional commit SHA or branch for prs.checks )"
            R"((defaults to PR head)."},"base":{"type":"string","description":"commits.compare base ref )"
            R"((default: repo default branch)."},"head":{"type":"string","description":"commits.compare head )"
            R"(ref (required for that action)."}},"required":["action"]})");
}

TEST_F(GitProjectTest, TheSkillDocumentParsesIntoTheEmbeddedSkill) {
  const ::skills::Skill skill = git_project_skill();
  EXPECT_EQ(skill.name, "__internal_git_project");
  EXPECT_EQ(skill.path, "internal://git_project");
  EXPECT_EQ(skill.description,
            "Inspect git-backed Nivra projects: open PRs, commits, branches, CI checks, reviews, and comments "
            "across one or many repos. Use when the user asks about pull requests, commits, CI, reviews, branches, "
            "or cross-project git health. Prefer the git_project tool (tokens never leave the server). Never "
            "request, print, or invent GitHub tokens or clone credentials.");
  EXPECT_EQ(skill.body.substr(skill.body.find_first_not_of('\n'), 38), "# Git project intelligence (internal)\n")
      << skill.body.substr(0, 80);
  std::vector<std::string> sections;
  for (size_t at = skill.body.find("\n## "); at != std::string::npos; at = skill.body.find("\n## ", at + 1)) {
    sections.push_back(skill.body.substr(at + 4, skill.body.find('\n', at + 1) - at - 4));
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"Security (mandatory)", "When to use", "Resolve the target project",
                                                "Fast path: `git_project` tool", "Local worktree (no GitHub)",
                                                "Workflows", "Write actions"}));
  EXPECT_NE(skill.body.find("You never see installation tokens or PATs."), std::string::npos);
  // Registered once: the registry hands out the same record, and a copy is
  // independent of it.
  ::skills::Skill copy = git_project_skill();
  EXPECT_EQ(copy, skill);
  copy.body = "changed";
  EXPECT_EQ(::skills::embedded::embedded_skill("git_project"), skill);
}

TEST_F(GitProjectTest, CallsSendTheResolvedProjectActionAndParameters) {
  struct Case {
    std::string session_project;
    std::string arguments;
    std::string project_id;
    std::string action;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"proj-1", R"({"action":"  prs.get  ","number":7})", "proj-1", "prs.get", R"({"number":7})"},
      {"", R"({"action":"projects.list"})", "", "projects.list", "{}"},
      {"proj-1", R"({"action":"projects.list","project_id":"other"})", "", "projects.list", "{}"},
      {"proj-1", R"({"action":"repo.info","project_id":"   "})", "proj-1", "repo.info", "{}"},
      {"proj-1", R"({"action":"repo.info","project_id":" other "})", "other", "repo.info", "{}"},
      {"proj-1", R"({"action":"prs.checks","number":42,"ref_name":"  main  "})", "proj-1", "prs.checks",
       R"({"number":42,"ref":"main"})"},
      {"proj-1", R"({"action":"prs.list","state":"  ","number":0})", "proj-1", "prs.list", R"({"number":0})"},
      {"proj-1", R"({"action":"commits.compare","head":"f","base":"main","number":-3})", "proj-1", "commits.compare",
       R"({"number":-3,"base":"main","head":"f"})"},
      {"proj-1", R"({"action":"repo.delete"})", "proj-1", "repo.delete", "{}"},
  };
  manager_.set_default("GitHubQuery", Reply::message(answer(true, "", "{}")));
  for (const Case& c : cases) {
    Outcome out = call_tool(tool(c.session_project), c.arguments);
    EXPECT_FALSE(out.error) << c.arguments << " -> " << out.text;
    const proto::GitHubQueryRequest r = last_sent();
    EXPECT_EQ(r.project_id(), c.project_id) << c.arguments;
    EXPECT_EQ(r.action(), c.action) << c.arguments;
    EXPECT_EQ(r.params_json(), c.params) << c.arguments;
  }
}

TEST_F(GitProjectTest, RefusalsBeforeAnyCall) {
  struct Case {
    std::string session_project;
    std::string arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"proj-1", R"({"action":"   "})", "action is required"},
      {"", R"({"action":"   "})", "action is required"},
      {"", R"({"action":"repo.info"})", "project_id is required (session has no project, pass project_id explicitly)"},
      {"", R"({"action":"repo.info","project_id":"  "})",
       "project_id is required (session has no project, pass project_id explicitly)"},
  };
  for (const Case& c : cases) {
    Outcome out = call_tool(tool(c.session_project), c.arguments);
    EXPECT_TRUE(out.error);
    EXPECT_EQ(out.text, c.text) << c.arguments;
  }
  for (const std::string arguments :
       {"{}", R"({"action":"prs.get","number":"7"})", R"({"action":"prs.get","number":1.5})"}) {
    EXPECT_TRUE(call_tool(tool(), arguments).error) << arguments;
  }
  EXPECT_EQ(manager_.attempts("GitHubQuery"), 0u);
}

TEST_F(GitProjectTest, AnswersAreRenderedPrettyOrAsGiven) {
  struct Case {
    proto::GitHubQueryResponse response;
    bool error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {answer(true, "", R"({"b":1,"a":[],"c":{}})"), false, "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {}\n}"},
      {answer(true, "", R"([1,{"x":"y"}])"), false, "[\n  1,\n  {\n    \"x\": \"y\"\n  }\n]"},
      {answer(true, "", "not json"), false, "not json"},
      {answer(true, "", ""), false, ""},
      {answer(false, "project is not bound to GitHub", ""), true, "project is not bound to GitHub"},
      {answer(false, "", ""), true, "unknown error"},
  };
  for (const Case& c : cases) {
    manager_.push("GitHubQuery", Reply::message(c.response));
    Outcome out = call_tool(tool(), R"({"action":"repo.info"})");
    EXPECT_EQ(out.error, c.error) << c.text;
    EXPECT_EQ(out.text, c.text);
  }
  manager_.push("GitHubQuery", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad"));
  Outcome failed = call_tool(tool(), R"({"action":"repo.info"})");
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(failed.text.rfind("github_query: ", 0), 0u) << failed.text;
}

TEST(RedactTokensTest, TokenShapesAreReplaced) {
  struct Case {
    std::string text;
    std::string redacted;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"token " + kClassic + " here", "token [REDACTED] here", 1},
      {"gho_" + std::string(30, '9') + "," + "ghu_" + std::string(30, 'b'), "[REDACTED],[REDACTED]", 2},
      {"\"ghs_" + std::string(36, 'x') + "\"", "\"[REDACTED]\"", 1},
      {"ghr_" + std::string(40, 'r'), "[REDACTED]", 1},
      {kFineGrained, "[REDACTED]", 1},
      {"https://x-access-token:v1.abc123@github.com/o/r.git", "https://x-access-token:[REDACTED]@github.com/o/r.git",
       1},
      // Not tokens: a bare prefix in prose, a short tail, a prefix inside a word.
      {"ghp_ tokens are personal", "ghp_ tokens are personal", 0},
      {"ghp_short", "ghp_short", 0},
      {"xghp_" + std::string(36, 'A'), "xghp_" + std::string(36, 'A'), 0},
      {"x-access-token: none here", "x-access-token: none here", 0},
      {"x-access-token:@host", "x-access-token:@host", 0},
  };
  for (const Case& c : cases) {
    size_t count = 99;
    EXPECT_EQ(redact_tokens(c.text, &count), c.redacted) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

TEST_F(GitProjectTest, TokenShapesNeverReachTheModelAndTheWarningHoldsNoValue) {
  const std::string url = "https://x-access-token:s3cr3t@github.com/o/r.git";
  struct Case {
    Reply reply;
    bool error;
    std::string leaked;
  };
  const std::vector<Case> cases = {
      {Reply::message(answer(true, "", R"({"clone_url":")" + url + R"(","note":")" + kClassic + R"("})")), false,
       "s3cr3t"},
      {Reply::message(answer(true, "", "raw " + kFineGrained)), false, kFineGrained},
      {Reply::message(answer(false, "bad credentials " + kClassic, "")), true, kClassic},
      {Reply::status(grpc::StatusCode::INTERNAL, "upstream said " + kClassic), true, kClassic},
  };
  for (const Case& c : cases) {
    telemetry::CaptureSink sink;
    manager_.push("GitHubQuery", c.reply);
    Outcome out = call_tool(tool(), R"({"action":"repo.info"})");
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.text.find(c.leaked), std::string::npos) << out.text;
    EXPECT_EQ(out.text.find("ghp_"), std::string::npos) << out.text;
    // The tool's own lines (the client logs its failed call's status apart).
    for (const std::string& line : sink.lines()) {
      if (line.find("agent::tools::git_project") == std::string::npos) continue;
      EXPECT_EQ(line.find(c.leaked), std::string::npos) << line;
    }
  }
  telemetry::CaptureSink sink;
  manager_.push("GitHubQuery", Reply::message(answer(true, "", "\"" + kClassic + "\"")));
  EXPECT_EQ(call_tool(tool(), R"({"action":"repo.info"})").text, "\"[REDACTED]\"");
  EXPECT_EQ(sink.count("redacted token shapes from git_project output"), 1u);
}

TEST_F(GitProjectTest, AnActionOutsideTheListIsSentAndLogged) {
  telemetry::CaptureSink sink;
  manager_.set_default("GitHubQuery", Reply::message(answer(true, "", "{}")));
  call_tool(tool(), R"({"action":"repo.delete"})");
  call_tool(tool(), R"({"action":"repo.info"})");
  EXPECT_EQ(sink.count("git_project action outside the listed actions"), 1u);
}

}  // namespace
}  // namespace agent::tools::git_project
