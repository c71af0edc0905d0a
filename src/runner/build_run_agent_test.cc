// The tools a run's agent is built with, by the session's kind, project and
// onboarding flag: where the collaboration tools stand and which runs lack
// them.
#include <string>
#include <vector>

#include "runner/build_inputs.h"
#include "runner/runner_test_support.h"
#include "runtime/testing.h"

namespace runner {
namespace {

using Names = std::vector<std::string>;

class BuildRunAgentTest : public test::RunnerTest {
 protected:
  Names tool_names(std::optional<std::string> kind, std::optional<std::string> project_id, bool onboarding,
                   std::string message_id = "m1") {
    SessionTurn turn;
    turn.session_id = "sess-1";
    turn.message_id = std::move(message_id);
    turn.assistant_id = "am-1";
    turn.session.session_kind = kind;
    turn.session.project_id = std::move(project_id);
    turn.session.onboarding = onboarding;
    const RunKind run_kind = RunKind::of(kind ? std::optional<std::string_view>(*kind) : std::nullopt);
    ResolvedModel model{agent::vision::VisionExpandingModel::with_vision_support(nullptr, true), {}, {}, true};
    RunScope scope;
    scope.root = root_.path() / "scope";
    scope.sandbox = sandbox::Sandbox(false, std::nullopt);
    const RunSkills skills;
    agent::build::BuiltAgent built = runtime::testing::run([&]() {
      return runner_->build_run_agent(turn, model, scope, RunTools{}, skills, run_kind);
    });
    return built.tool_names;
  }
};

const Names kFiles = {"read", "write", "edit", "grep", "find_files", "list_dir"};

// A full toolset: the skill tools, the file tools, bash, then the
// collaboration tools of the run's kind.
Names full(const Names& collab) {
  Names names = {"search_skills", "load_skill"};
  names.insert(names.end(), kFiles.begin(), kFiles.end());
  names.push_back("bash");
  names.insert(names.end(), collab.begin(), collab.end());
  return names;
}

Names plus_web(Names names) {
  for (const char* name : {"webfetch", "websearch", "generate_image"}) names.push_back(name);
  return names;
}

TEST_F(BuildRunAgentTest, CollaborationToolsByTheRunsKind) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    std::optional<std::string> project;
    bool onboarding;
    std::string message_id;
    Names expected;
  };
  const Case cases[] = {
      {"a chat in a project", std::nullopt, "p1", false, "m1",
       full({"todo", "update_project_instructions", "suggest_action", "save_skill", "ask", "search_memory", "webfetch", "websearch", "generate_image",
             "workspace", "project_chat", "channels", "schedules"})},
      {"a chat without a project", "dm", std::nullopt, false, "m1",
       full({"todo", "suggest_action", "save_skill", "ask", "search_memory", "webfetch", "websearch", "generate_image", "workspace", "channels"})},
      {"a turn without a user message: no cards", std::nullopt, "p1", false, "",
       full({"todo", "ask", "search_memory", "webfetch", "websearch", "generate_image", "workspace", "project_chat", "channels", "schedules"})},
      {"slack: no checklist, no actions, no channels", "slack", "p1", false, "m1",
       full({"update_project_instructions", "save_skill", "ask", "search_memory", "webfetch", "websearch", "generate_image", "workspace", "project_chat",
             "schedules"})},
      {"a scheduled run: no cards", "schedule", "p1", false, "m1",
       full({"todo", "ask", "search_memory", "webfetch", "websearch", "generate_image", "workspace", "project_chat", "channels", "schedules"})},
      {"a flow step: the file tools, then the web and image tools", "flow", "p1", false, "m1",
       plus_web(Names(kFiles.begin(), kFiles.end()))},
      {"project onboarding", std::nullopt, "p1", true, "m1", {"ask", "save_project_instructions"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_names(c.kind, c.project, c.onboarding, c.message_id), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace runner
