// The tools a run's agent is built with, by the session's kind, project and
// onboarding flag: where the collaboration tools stand and which runs lack
// them.
#include <set>
#include <string>
#include <vector>

#include "agent/tools/frame/tool_traits.h"
#include "runner/build_inputs.h"
#include "runner/run_tools.h"
#include "runner/runner_test_support.h"
#include "runtime/testing.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using Names = std::vector<std::string>;

// Builds agents through the runner's own build_run_agent and looks at the resulting tools. The
// turn, scope and skills are nearly fixed; kind, project, onboarding, message id and RunTools are
// what a test varies.
class BuildRunAgentTest : public test::RunnerTest {
 protected:
  // The defaults describe a turn with a stored message and no connections, so a case spells out
  // only what differs. Passing "" as the message id gives a turn that answers no message.
  Names tool_names(std::optional<std::string> kind, std::optional<std::string> project_id, bool onboarding,
                   std::string message_id = "m1", RunTools tools = RunTools{}) {
    return built_agent(std::move(kind), std::move(project_id), onboarding, std::move(message_id), std::move(tools))
        .tool_names;
  }

  agent::build::BuiltAgent built_agent(std::optional<std::string> kind, std::optional<std::string> project_id,
                                       bool onboarding, std::string message_id, RunTools tools) {
    SessionTurn turn;
    turn.session_id = "sess-1";
    turn.message_id = std::move(message_id);
    turn.assistant_id = "am-1";
    // Copied, unlike the project id below, because the kind is read again to make the RunKind.
    turn.session.session_kind = kind;
    turn.session.project_id = std::move(project_id);
    turn.session.onboarding = onboarding;
    const RunKind run_kind = RunKind::of(kind ? std::optional<std::string_view>(*kind) : std::nullopt);
    // Wraps no real model: the tests stop at the built agent and do not run it. Vision is reported
    // as supported.
    ResolvedModel model{agent::vision::VisionExpandingModel::with_vision_support(nullptr, true), {}, {}, true};
    RunScope scope;
    scope.root = root_.path() / "scope";
    scope.sandbox = sandbox::Sandbox(false, std::nullopt);
    // Left empty on purpose of the expected lists: search_skills and load_skill are offered even
    // when the run has no skills.
    const RunSkills skills;
    // The lambda captures the locals by reference, so the build has to finish before this function
    // returns. It also moves the tools out, so it can be called only once.
    return runtime::testing::run(
        [&]() { return runner_->build_run_agent(turn, model, scope, std::move(tools), skills, run_kind); });
  }
};

// In the order the build offers them; the tests compare whole lists, so the order counts.
const Names kFiles = {"read", "write", "edit", "grep", "find_files", "list_dir"};

// A full toolset: the skill tools, the file tools, bash, then the
// collaboration tools of the run's kind.
Names full(const Names& collab) {
  // The collaboration names come from the caller in their exact order, between bash and the
  // sub-agent tool. Web and image names belong to that list too, since the build places them among
  // the collaboration tools.
  Names names = {"search_skills", "load_skill"};
  names.insert(names.end(), kFiles.begin(), kFiles.end());
  names.push_back("bash");
  names.insert(names.end(), collab.begin(), collab.end());
  names.push_back("dispatch_subagents");  // every full-mode run may delegate
  return names;
}

// For restricted runs, where the web and image tools follow the file tools directly.
Names plus_web(Names names) {
  for (const char* name : {"webfetch", "websearch", "generate_image"}) names.push_back(name);
  return names;
}

// Compares complete ordered lists, so a tool that is absent, extra or out of place fails the case.
TEST_F(BuildRunAgentTest, CollaborationToolsByTheRunsKind) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    std::optional<std::string> project;
    bool onboarding;
    std::string message_id;
    Names expected;
  };
  // These rows use the default RunTools, so connector, flow and desktop tools do not appear.
  // Differences between rows show what a tool depends on: without a project,
  // update_project_instructions, project_chat and schedules go; without a message, the proposal
  // tools go but ask stays.
  const Case cases[] = {
      {"a chat in a project", std::nullopt, "p1", false, "m1",
       full({"todo", "update_project_instructions", "suggest_action", "save_skill", "ask", "search_memory", "webfetch",
             "websearch", "generate_image", "workspace", "project_chat", "channels", "schedules"})},
      {"a chat without a project", "dm", std::nullopt, false, "m1",
       full({"todo", "suggest_action", "save_skill", "ask", "search_memory", "webfetch", "websearch", "generate_image",
             "workspace", "channels"})},
      {"a turn without a user message: no cards", std::nullopt, "p1", false, "",
       full({"todo", "ask", "search_memory", "webfetch", "websearch", "generate_image", "workspace", "project_chat",
             "channels", "schedules"})},
      {"slack: no checklist, no actions, no channels", "slack", "p1", false, "m1",
       full({"update_project_instructions", "save_skill", "ask", "search_memory", "webfetch", "websearch",
             "generate_image", "workspace", "project_chat", "schedules"})},
      {"a scheduled run: no cards", "schedule", "p1", false, "m1",
       full({"todo", "ask", "search_memory", "webfetch", "websearch", "generate_image", "workspace", "project_chat",
             "channels", "schedules"})},
      {"a flow step: the file tools, then the web and image tools", "flow", "p1", false, "m1",
       plus_web(Names(kFiles.begin(), kFiles.end()))},
      {"project onboarding", std::nullopt, "p1", true, "m1", {"ask", "save_project_instructions"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_names(c.kind, c.project, c.onboarding, c.message_id), c.expected) << c.name;
  }
}

// The automation tools stand where the assembly puts them: the catalog's
// tools and the connector tools after the skill tools, flows after
// schedules; trigger schemas need an integration provider, the connector
// tools the connections' set-up and a person who can answer.
TEST_F(BuildRunAgentTest, AutomationToolsWhereTheRunHasThem) {
  // Gives one of two set-ups. With true, both catalog pointers share a catalog holding one
  // integration. With false, integration_actions points to an empty catalog and action_catalog
  // stays unset, so the connector tools are expected but tool_search and get_trigger_schema are
  // not.
  auto with_setup = [](bool integrations) {
    RunTools tools;
    tools.flows = true;
    ActionCatalog actions;
    if (integrations) actions["slack"] = {};
    tools.integration_actions = std::make_shared<const ActionCatalog>(actions);
    if (integrations) tools.action_catalog = tools.integration_actions;
    return tools;
  };
  // Like full, but with room for the automation tools between the skill tools and the file tools.
  auto full_with = [](const Names& head, const Names& collab) {
    Names names = {"search_skills", "load_skill"};
    names.insert(names.end(), head.begin(), head.end());
    names.insert(names.end(), kFiles.begin(), kFiles.end());
    names.push_back("bash");
    names.insert(names.end(), collab.begin(), collab.end());
    names.push_back("dispatch_subagents");  // a full run's last tool
    return names;
  };
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    bool onboarding;
    RunTools tools;
    Names expected;
  };
  // Here integration_actions is not set at all, which differs from pointing to an empty catalog:
  // the connector tools go as well. The flows tool has its own switch and stays.
  RunTools no_setup;
  no_setup.flows = true;
  const Case cases[] = {
      {"a chat with an integration", std::nullopt, false, with_setup(true),
       full_with(
           {"run_tool", "tool_search", "get_trigger_schema", "search_connectors", "suggest_connectors"},
           {"todo", "update_project_instructions", "suggest_action", "save_skill", "ask", "search_memory", "webfetch",
            "websearch", "generate_image", "workspace", "project_chat", "channels", "schedules", "flows"})},
      {"a set-up without integrations: no trigger schemas", std::nullopt, false, with_setup(false),
       full_with(
           {"run_tool", "search_connectors", "suggest_connectors"},
           {"todo", "update_project_instructions", "suggest_action", "save_skill", "ask", "search_memory", "webfetch",
            "websearch", "generate_image", "workspace", "project_chat", "channels", "schedules", "flows"})},
      {"no set-up: no connector tools", std::nullopt, false, no_setup,
       full_with({}, {"todo", "update_project_instructions", "suggest_action", "save_skill", "ask", "search_memory",
                      "webfetch", "websearch", "generate_image", "workspace", "project_chat", "channels", "schedules",
                      "flows"})},
      {"a flow step keeps none of them", "flow", false, with_setup(true),
       plus_web(Names(kFiles.begin(), kFiles.end()))},
      {"project onboarding",
       std::nullopt,
       true,
       with_setup(true),
       {"ask", "search_connectors", "suggest_connectors", "run_tool", "tool_search", "save_project_instructions"}},
  };
  // The project is "p1" and the message "m1" in each case, so differences come from the kind, the
  // onboarding flag and the tools. The tools are copied out of the const case.
  for (const Case& c : cases) {
    EXPECT_EQ(tool_names(c.kind, "p1", c.onboarding, "m1", c.tools), c.expected) << c.name;
  }
}

// Follows one RunTools value through three builds: a chat with a host, a flow step with the same
// settings, and a chat after the host's address is taken away.
TEST_F(BuildRunAgentTest, DesktopToolsWhereTheRunHasThem) {
  // Declared before the variable that points to it, so on the way out HOME is released before the
  // directory goes. The empty home keeps a state file in the real one from supplying a host.
  test_support::TempDir home;
  test_support::ScopedEnvVar home_var("HOME", home.path().string());
  // A host that is announced but not listening: the tool is offered all the same.
  test_support::ScopedEnvVar url("BROWSER_MCP_URL", "http://127.0.0.1:9/mcp");
  test_support::ScopedEnvVar token("BROWSER_MCP_TOKEN", "t");
  // The two switches are separate: browser_use_enabled also needs a host to be found, while chrome
  // does not.
  RunTools tools;
  tools.browser_use_enabled = true;
  tools.chrome = true;
  // Passed by copy, so the same settings can be used again for the flow step below.
  const Names chat = tool_names("dm", std::nullopt, false, "m1", tools);
  const auto ask = std::find(chat.begin(), chat.end(), "ask");
  // An assertion and not an expectation, because the next line steps on from this iterator.
  ASSERT_NE(ask, chat.end());
  EXPECT_EQ(*std::next(ask), "chrome");
  EXPECT_NE(std::find(chat.begin(), chat.end(), "browser"), chat.end());
  // A flow step gets neither.
  const Names flow = tool_names("flow", "p1", false, "m1", tools);
  // The switches and the host are the same as for the chat, so it is the restricted kind that
  // removes both tools.
  EXPECT_EQ(std::find(flow.begin(), flow.end(), "chrome"), flow.end());
  EXPECT_EQ(std::find(flow.begin(), flow.end(), "browser"), flow.end());
  // Without a host found here, no browser tool.
  test_support::ScopedEnvVar no_url("BROWSER_MCP_URL", std::nullopt);
  // browser_use_enabled stays on, so the browser can be absent only because no host is found;
  // chrome goes by its own switch.
  tools.chrome = false;
  const Names bare = tool_names("dm", std::nullopt, false, "m1", tools);
  EXPECT_EQ(std::find(bare.begin(), bare.end(), "browser"), bare.end());
  EXPECT_EQ(std::find(bare.begin(), bare.end(), "chrome"), bare.end());
}

// What the system knows of a tool by name is its row in the traits table:
// every tool a run can be built with has one, taking the gate's lock as its
// row says, and every tool row names a tool some run has.
TEST_F(BuildRunAgentTest, EveryToolARunCanHaveHasItsTraitsRow) {
  // The same announced host as in the desktop test, needed here so that the browser tool is built
  // and its traits row is seen.
  test_support::TempDir home;
  test_support::ScopedEnvVar home_var("HOME", home.path().string());
  test_support::ScopedEnvVar url("BROWSER_MCP_URL", "http://127.0.0.1:9/mcp");
  test_support::ScopedEnvVar token("BROWSER_MCP_TOKEN", "t");
  // Turns on the optional families together, so that two builds are enough to meet the tools in
  // the table.
  RunTools everything;
  ActionCatalog actions;
  actions["slack"] = {};
  everything.integration_actions = std::make_shared<const ActionCatalog>(actions);
  everything.action_catalog = everything.integration_actions;
  everything.flows = true;
  everything.git_project = true;
  everything.canvas = true;
  everything.chrome = true;
  everything.browser_use_enabled = true;
  everything.computer_use_enabled = true;
  // Two runs are needed because neither has them all: save_project_instructions comes only with
  // onboarding, while the file tools and bash, for example, come only with the chat. Each build
  // gets its own copy of the settings, as building moves parts out of them.
  const std::vector<agent::build::BuiltAgent> runs = [&] {
    std::vector<agent::build::BuiltAgent> built;
    built.push_back(built_agent(std::nullopt, "p1", false, "m1", everything));
    built.push_back(built_agent(std::nullopt, "p1", true, "m1", everything));  // onboarding
    return built;
  }();
  // Collects names over both runs, for the check in the other direction at the end. The
  // transparent comparison lets a row's name be looked up as it is.
  std::set<std::string, std::less<>> seen;
  for (const agent::build::BuiltAgent& built : runs) {
    // A tool that was made but has no place in the build's order lands here. Each one is reported
    // and the loop goes on, so a single test run names them all.
    for (const std::string& name : built.unordered) {
      ADD_FAILURE() << name << " is made by its family's maker, but no mode's order in agent_build.cc names it";
    }
    for (const auto& tool : built.spec.tools) {
      const std::string name = tool->name();
      seen.insert(name);
      const agent::tools::ToolTraits* row = agent::tools::find_tool_traits(name);
      // Stops the test here, since the next lines read through the row and a null one would crash.
      ASSERT_NE(row, nullptr) << name << " has no traits row";
      EXPECT_EQ(row->kind, agent::tools::NameKind::Tool) << name;
      // Checks both directions at once: a tool that is parallel-safe must have the shared lock in
      // its row, and one that is not must have another lock.
      EXPECT_EQ(row->lock == agent::tools::CallLock::Shared, tool->parallel_safe()) << name;
    }
  }
  // The reverse check: a row left behind after its tool was removed or renamed fails here. Rows of
  // other kinds are skipped, as they do not name a tool.
  for (const agent::tools::ToolTraits& row : agent::tools::tool_traits()) {
    if (row.kind != agent::tools::NameKind::Tool) continue;
    EXPECT_TRUE(seen.contains(row.name)) << row.name << " is made by no run";
  }
}

}  // namespace
}  // namespace runner
