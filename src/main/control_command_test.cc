#include "main/control_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stdin_agent {
namespace {

ControlCommand from(const std::string& text) {
  auto parsed = base::parse_strict(text);
  EXPECT_TRUE(parsed) << text;
  return command_from_json(*parsed);
}

TEST(ControlCommand, SelectsTheCommandByType) {
  struct Case {
    std::string line;
    ControlCommand command;
  };
  const std::vector<Case> cases = {
      {R"({"session_id":"s1"})", PingCommand{"s1"}},
      {R"({"type":"ping","session_id":"s1"})", PingCommand{"s1"}},
      {R"({"type":"Ping","session_id":"s1"})", PingCommand{"s1"}},
      {R"({"type":"wake_up","session_id":"s1"})", PingCommand{"s1"}},
      {R"({"type":7,"session_id":"s1"})", PingCommand{"s1"}},
      {R"({"type":"STOP","session_id":"s1"})", PingCommand{"s1"}},
      {R"({"type":"stop","session_id":"s1","extra":[1]})", StopCommand{"s1"}},
      {R"(["stop"])", PingCommand{}},
      {R"("stop")", PingCommand{}},
      {R"(42)", PingCommand{}},
      {R"(null)", PingCommand{}},
      {R"({"type":"set_llm_key","key":"  sk-1 "})", SetLlmKeyCommand{"  sk-1 "}},
      {R"({"type":"set_llm_key"})", SetLlmKeyCommand{""}},
      {R"({"type":"set_llm_key","key":123})", SetLlmKeyCommand{""}},
      {R"({"type":"set_workspace_token","token":"t2"})", SetWorkspaceTokenCommand{"t2"}},
      {R"({"type":"set_workspace_token","token":null})", SetWorkspaceTokenCommand{""}},
      {R"({"type":"git_status"})", GitStatusCommand{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from(c.line), c.command) << c.line;
  }
}

TEST(ControlCommand, AcceptsOnlyPlainSessionIds) {
  // Session ids name files further on: only one plain path segment passes.
  const std::vector<std::string> unusable = {
      R"({})",
      R"({"session_id":""})",
      R"({"session_id":5})",
      R"({"session_id":null})",
      R"({"session_id":".."})",
      R"({"session_id":"."})",
      R"({"session_id":"a/b"})",
      R"({"session_id":"a\\b"})",
      R"({"session_id":"a\u0000b"})",
      R"({"session_id":"line\nbreak"})",
  };
  for (const std::string& body : unusable) {
    EXPECT_EQ(from(body), ControlCommand(PingCommand{})) << body;
    std::string stop = body;
    stop.insert(1, stop.size() > 2 ? R"("type":"stop",)" : R"("type":"stop")");
    EXPECT_EQ(from(stop), ControlCommand(StopCommand{})) << stop;
  }
  EXPECT_EQ(from(R"({"session_id":"chat-42_x.y"})"), ControlCommand(PingCommand{"chat-42_x.y"}));
}

TEST(ControlCommand, GitStatusTakesItsMembersOfTheRightKind) {
  const auto command = from(R"({"type":"git_status","request_id":"r1","session_id":"../s","project_id":"p",)"
                            R"("authenticated_clone_url":"https://x","remote_name":"up","default_branch":"dev",)"
                            R"("allow_base_ahead_fallback":false,"ignored":1})");
  GitStatusCommand expected;
  expected.request_id = "r1";
  expected.session_id = "../s";  // the git status task checks and echoes it
  expected.project_id = "p";
  expected.authenticated_clone_url = "https://x";
  expected.remote_name = "up";
  expected.default_branch = "dev";
  expected.allow_base_ahead_fallback = false;
  EXPECT_EQ(command, ControlCommand(expected));

  const auto wrong_kinds = from(R"({"type":"git_status","request_id":1,"session_id":["s"],"project_id":{},)"
                                R"("remote_name":2,"allow_base_ahead_fallback":"true"})");
  EXPECT_EQ(wrong_kinds, ControlCommand(GitStatusCommand{}));
}

}  // namespace
}  // namespace stdin_agent
