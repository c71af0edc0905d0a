/*
 * Builds whole agents through build_agent and checks what comes out: the mode and tool names, the
 * hook stack, the model settings, the system prompt and the log lines. The tools passed in are
 * bare names and the surface hosts are fakes that keep what the build hands them, so expected
 * results are name lists and recorded arguments. A test usually changes a default record, sends it
 * through the local build helper, which runs the coroutine to its end, and reads the BuiltAgent.
 * Log lines are caught by a CaptureSink, which has to exist before the build starts. The later
 * tests go further and call the built tools on real directories, one of them inside an OS jail.
 */
#include "agent/build/agent_build.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agent/pii/reveal_hook.h"
#include "agent/turn_recovery/final_turn.h"
#include "agent/turn_recovery/turn_recovery.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "sandbox/os.h"
#include "skills/render.h"
#include "telemetry/capture_sink.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace agent::build {
namespace {

// Serves twice in the settings table: as the largest turn budget a record can ask for, and as the
// expected last turn of a one-turn run, a number no turn reaches under that run's limit of 3.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using tools::desktop::BrowserHost;
using tools::desktop::ComputerHost;
using tools::desktop::ListedTool;

// A tool that is only its name: what the build orders and filters.
class NamedTool final : public tools::AgentTool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "test tool"; }
  bool parallel_safe() const override { return true; }
  base::Json parameters() const override { return base::Json{{"type", "object"}}; }
  // Accepts any arguments and yields an empty record, which call_record then ignores, so a call to
  // this tool cannot fail on its input.
  std::expected<std::any, std::string> read_record(const base::Json&) const override { return std::any(); }
  runtime::Task<tools::ToolResult> call_record(std::any, llm::ToolCallContext) override { co_return "ok"; }

 private:
  std::string name_;
};

ToolPtr named(std::string name) { return std::make_shared<NamedTool>(std::move(name)); }

// The computer host hands out a DynamicTool instead of an AgentTool, so its fake needs this second
// maker. The definition is filled in the order name, description, parameters.
tools::DynamicTool dynamic_tool(std::string name) {
  tools::DynamicTool tool;
  tool.definition = {std::move(name), "dispatcher", base::Json{{"type", "object"}}};
  tool.handler = [](base::Json, llm::ToolCallContext) -> runtime::Task<llm::ToolOutput> {
    co_return llm::ToolOutput::text("ok");
  };
  return tool;
}

// A browser host with a fixed listing. It keeps the arguments of the last dispatcher call, so a
// test that holds the shared pointer can read them after the build has finished.
class FakeBrowser final : public BrowserHost {
 public:
  // The listing is a Result: a vector stands for a host that answered, std::unexpected for one
  // that failed. tool_name is variable so that a test can return a dispatcher under a name no
  // mode's order has.
  explicit FakeBrowser(base::Result<std::vector<ListedTool>> listing, std::string tool_name = "browser")
      : listing_(std::move(listing)), tool_name_(std::move(tool_name)) {}
  // Returns a copy of the stored listing, so a repeated request gets the same answer.
  runtime::Task<base::Result<std::vector<ListedTool>>> list_tools() override { co_return listing_; }
  std::string catalog_version() const override { return "cat-7"; }
  std::shared_ptr<tools::AgentTool> dispatcher(bool vision, std::string root) override {
    seen_vision = vision;
    seen_root = std::move(root);
    return named(tool_name_);
  }
  bool seen_vision = false;
  // Empty until dispatcher is called, so a non-empty value here also proves that the build asked
  // this host for its tool.
  std::string seen_root;

 private:
  base::Result<std::vector<ListedTool>> listing_;
  std::string tool_name_;
};

// The computer counterpart of FakeBrowser. It keeps the action list and the signatures it was
// given, which shows how the build filtered and renamed the listing before making the tool.
class FakeComputer final : public ComputerHost {
 public:
  explicit FakeComputer(base::Result<std::vector<ListedTool>> listing, std::string tool_name = "computer")
      : listing_(std::move(listing)), tool_name_(std::move(tool_name)) {}
  runtime::Task<base::Result<std::vector<ListedTool>>> list_tools() override { co_return listing_; }
  std::string allowlist_version() const override { return "allow-3"; }
  // The list mixes cases on purpose of the filter: zoom and get_desktop_state must go when the
  // model has no vision, shell is refused by is_allowed, and the blank entry must never reach the
  // dispatcher. With vision four actions remain, without it only click and type.
  std::vector<std::string> catalog_actions() const override {
    return {"click", "zoom", "get_desktop_state", "type", " ", "shell"};
  }
  // Refuses shell alone. The blank catalog entry passes this check, so its absence from the
  // expected actions shows that the build drops blanks separately.
  bool is_allowed(const std::string& action) const override { return action != "shell"; }
  // The vision flag is ignored here because its effect is already visible in the actions, which
  // arrive filtered.
  tools::DynamicTool dispatcher(bool, std::vector<std::string> actions,
                                std::map<std::string, std::string> signatures) override {
    seen_actions = std::move(actions);
    seen_signatures = std::move(signatures);
    return dynamic_tool(tool_name_);
  }
  std::vector<std::string> seen_actions;
  std::map<std::string, std::string> seen_signatures;

 private:
  base::Result<std::vector<ListedTool>> listing_;
  std::string tool_name_;
};

// Every tool a run may be given, each a tool of that name.
AgentBuild every_context() {
  // Skill tools, file tools and bash are not in the list below because the build adds them itself.
  // save_project_instructions is left out too; the onboarding cases push it themselves.
  AgentBuild b = AgentBuild::defaults();
  b.browser_surface = false;
  b.tools.clear();
  for (const char* name : {"run_tool",
                           "tool_search",
                           "get_trigger_schema",
                           "search_connectors",
                           "suggest_connectors",
                           "todo",
                           "update_project_instructions",
                           "suggest_action",
                           "save_skill",
                           "ask",
                           "chrome",
                           "search_memory",
                           "webfetch",
                           "websearch",
                           "generate_image",
                           "workspace",
                           "project_chat",
                           "channels",
                           "schedules",
                           "git_project",
                           "flows",
                           "canvas",
                           "dispatch_subagents"}) {
    b.tools.push_back(named(name));
  }
  return b;
}

// Removes each tool of that name and does nothing when there is none, so a misspelt name would
// leave the record unchanged.
void drop(AgentBuild& b, std::string_view name) {
  std::erase_if(b.tools, [&](const ToolPtr& tool) { return tool->name() == name; });
}

// Runs build_agent to completion on a test loop. The defaults are an empty config, a sandbox with
// the OS jail off, a model with vision and no inner model, and the context text "ctx", which the
// preamble test looks for. Capturing by reference works because run returns only once the result
// is there, while the parameters are still alive.
BuiltAgent build(AgentBuild b, config::Config config = {}, sandbox::Sandbox sandbox = sandbox::Sandbox(false, {})) {
  return runtime::testing::run([&]() -> runtime::Task<BuiltAgent> {
    vision::VisionExpandingModel model = vision::VisionExpandingModel::with_vision_support(nullptr, true);
    co_return co_await build_agent(std::move(b), sandbox, std::move(model), config, "ctx");
  });
}

using Names = std::vector<std::string>;

// The full mode's order for every_context. browser and computer are missing since that record
// switches the surfaces off; read sits at index 7 here, but at index 2 in a default build, where
// no connector tools come before it.
const Names kFullOrder = {"search_skills",
                          "load_skill",
                          "run_tool",
                          "tool_search",
                          "get_trigger_schema",
                          "search_connectors",
                          "suggest_connectors",
                          "read",
                          "write",
                          "edit",
                          "grep",
                          "find_files",
                          "list_dir",
                          "bash",
                          "todo",
                          "update_project_instructions",
                          "suggest_action",
                          "save_skill",
                          "ask",
                          "chrome",
                          "search_memory",
                          "webfetch",
                          "websearch",
                          "generate_image",
                          "workspace",
                          "project_chat",
                          "channels",
                          "schedules",
                          "git_project",
                          "flows",
                          "canvas",
                          "dispatch_subagents"};

// What every full toolset holds: the skill tools, the file tools and bash.
const Names kBase = {"search_skills", "load_skill", "read", "write", "edit", "grep", "find_files", "list_dir", "bash"};
// What the default record's full toolset holds: those and the checklist.
const Names kDefaultTools = {"search_skills", "load_skill", "read",     "write", "edit",
                             "grep",          "find_files", "list_dir", "bash",  "todo"};

// Appends at the end, so it suits only tools that the full mode registers after those in names.
// For the default list that holds for websearch, browser and computer, in this order.
Names plus(Names names, const Names& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// Keeps the order of what remains, which matters because the expected lists are compared element
// by element.
Names without(Names names, const Names& gone) {
  std::erase_if(names, [&](const std::string& n) { return std::find(gone.begin(), gone.end(), n) != gone.end(); });
  return names;
}

// Each case starts from every_context, and its change function may adjust that record or replace
// it outright. Both the reported names and the tools in the spec are then compared with the
// expected list.
TEST(BuildAgent, RegistersEachModesToolsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(AgentBuild&)> change;
    BuildMode mode;
    Names expected;
  };
  const Case cases[] = {
      {"full mode with every context", [](AgentBuild&) {}, BuildMode::Full, kFullOrder},
      {"onboarding wins over file tools",
       [](AgentBuild& b) {
         // Both flags are set so that the case shows which wins. With onboarding ahead, read and
         // webfetch are absent although file tools mode would have taken them.
         b.file_tools_only = true;
         b.onboarding = true;
         b.tools.push_back(named("save_project_instructions"));
       },
       BuildMode::Onboarding,
       {"ask", "search_connectors", "suggest_connectors", "run_tool", "tool_search", "save_project_instructions"}},
      {"onboarding with only its own tool",
       [](AgentBuild& b) {
         b = AgentBuild::defaults();
         b.onboarding = true;
         b.tools.push_back(named("save_project_instructions"));
       },
       BuildMode::Onboarding,
       {"save_project_instructions"}},
      {"file tools mode takes only the web and image tools",
       [](AgentBuild& b) { b.file_tools_only = true; },
       BuildMode::FileTools,
       {"read", "write", "edit", "grep", "find_files", "list_dir", "webfetch", "websearch", "generate_image"}},
      {"slack drops todo and suggest_action", [](AgentBuild& b) { b.slack = true; }, BuildMode::Full,
       without(kFullOrder, {"todo", "suggest_action"})},
      {"proposals without project instructions", [](AgentBuild& b) { drop(b, "update_project_instructions"); },
       BuildMode::Full, without(kFullOrder, {"update_project_instructions"})},
      {"no contexts at all: the file tools, bash and the checklist",
       [](AgentBuild& b) {
         // Starts over from the defaults, which have the browser surface on; it is switched off to
         // leave the plain toolset alone.
         b = AgentBuild::defaults();
         b.browser_surface = false;
       },
       BuildMode::Full, kDefaultTools},
      {"no contexts in a Slack conversation",
       [](AgentBuild& b) {
         b = AgentBuild::defaults();
         b.browser_surface = false;
         b.slack = true;
       },
       BuildMode::Full, kBase},
      {"an allow-list keeps the three always-kept tools and dispatch_subagents",
       [](AgentBuild& b) { b.tool_allowlist = Names{"nothing"}; },
       BuildMode::Full,
       {"search_skills", "load_skill", "read", "dispatch_subagents"}},
      {"an allow-list keeps what it names, exactly",
       [](AgentBuild& b) {
         // Three things show in the result: "Canvas" does not match canvas, because case counts;
         // ask comes before flows although the list names flows first, because registration order
         // holds; and the always-kept tools stay without being named.
         b.tool_allowlist = Names{"flows", "Canvas", "ask"};
       },
       BuildMode::Full,
       {"search_skills", "load_skill", "read", "ask", "flows", "dispatch_subagents"}},
      {"write access removes nothing", [](AgentBuild& b) { b.file_access = session::FileAccess::Write; },
       BuildMode::Full, kFullOrder},
      {"read-only loses the tools that write", [](AgentBuild& b) { b.file_access = session::FileAccess::ReadOnly; },
       BuildMode::Full, without(kFullOrder, {"edit", "write", "canvas", "bash"})},
      {"uploads-only loses the tools that write",
       [](AgentBuild& b) { b.file_access = session::FileAccess::UploadsOnly; }, BuildMode::Full,
       without(kFullOrder, {"edit", "write", "canvas", "bash"})},
  };
  for (const Case& c : cases) {
    AgentBuild b = every_context();
    c.change(b);
    const BuiltAgent built = build(std::move(b));
    EXPECT_EQ(built.mode, c.mode) << c.name;
    EXPECT_EQ(built.tool_names, c.expected) << c.name;
    // tool_names is a separate list from the spec's tools, and the prompt is written from the
    // names. Comparing both with one expected list keeps the prompt from promising a tool the
    // model is not offered.
    Names offered;
    for (const auto& tool : built.spec.tools) offered.push_back(tool->name());
    EXPECT_EQ(offered, c.expected) << c.name;
  }
}

TEST(BuildAgent, VisionOffKeepsTheSurfacesWithoutTheirPictureActions) {
  telemetry::CaptureSink sink;
  // The dispatchers stay for a model without image input: what needs
  // pictures is cut from their actions, not from the toolset.
  auto computer = std::make_shared<FakeComputer>(std::vector<ListedTool>{});
  // The browser surface is on by default, so this record needs only a host for it, while the
  // computer surface must also be switched on.
  AgentBuild b = AgentBuild::defaults();
  b.browser_host = std::make_shared<FakeBrowser>(std::vector<ListedTool>{});
  b.computer_surface = true;
  b.computer_host = computer;
  b.tools.push_back(named("websearch"));
  b.vision = false;
  // The dispatchers come last, browser before computer, after websearch from the record's own
  // tools.
  EXPECT_EQ(build(std::move(b)).tool_names, plus(kDefaultTools, {"websearch", "browser", "computer"}));
  // The empty listing makes the build use the catalog of six actions. Without vision zoom and
  // get_desktop_state go, and shell and the blank entry go in any case, which leaves two.
  EXPECT_EQ(computer->seen_actions, (Names{"click", "type"}));
  EXPECT_EQ(sink.count("omitted vision-required tools (model lacks image input)"), 0u);
}

// The line is written even for write access, which removes nothing; only a record with no file
// access at all stays silent.
TEST(BuildAgent, FileAccessLineIsWrittenForEveryModeGiven) {
  for (auto access : {session::FileAccess::Write, session::FileAccess::ReadOnly}) {
    telemetry::CaptureSink sink;
    AgentBuild b = every_context();
    b.file_access = access;
    build(std::move(b));
    const auto lines = sink.with_message("applied context file access to toolset");
    ASSERT_EQ(lines.size(), 1u);
    // The helper's default sandbox has no OS jail, so the field is false for both kinds of access.
    // The jailed test further down expects true.
    EXPECT_EQ(*telemetry::find_field(lines[0], "bash_jailed"), telemetry::FieldValue(false));
  }
  telemetry::CaptureSink sink;
  build(every_context());
  EXPECT_EQ(sink.count("applied context file access to toolset"), 0u);
}

// A missing host costs the tool, but a host whose listing fails or is empty still gets its
// dispatcher registered. Each road is told apart by its own log line, which must appear exactly
// once.
TEST(BuildAgent, BrowserSurfaceRoads) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeBrowser> host;
    Names expected;
    const char* line;
  };
  const Case cases[] = {
      {"no host found", nullptr, kDefaultTools, "browser MCP tools unavailable"},
      {"listing fails", std::make_shared<FakeBrowser>(std::unexpected(base::Error("refused"))),
       plus(kDefaultTools, {"browser"}), "browser MCP ListTools failed; using embedded catalog for skill"},
      {"listing empty", std::make_shared<FakeBrowser>(std::vector<ListedTool>{}), plus(kDefaultTools, {"browser"}),
       "browser MCP ListTools returned empty; using embedded catalog for skill"},
      {"listing tools", std::make_shared<FakeBrowser>(std::vector<ListedTool>{{"navigate", {}}, {"click", {}}}),
       plus(kDefaultTools, {"browser"}), "registered browser MCP dispatcher"},
  };
  for (const Case& c : cases) {
    telemetry::CaptureSink sink;
    AgentBuild b = AgentBuild::defaults();
    // Set to a path of its own so that the check below can tell it from the default root; the
    // build must hand it to the browser's dispatcher.
    b.root = "/work/session";
    b.browser_host = c.host;
    b.vision = false;
    EXPECT_EQ(build(std::move(b)).tool_names, c.expected) << c.name;
    EXPECT_EQ(sink.count(c.line), 1u) << c.name;
    // The first case has no host, so there are no recorded arguments to look at.
    if (c.host) {
      EXPECT_EQ(c.host->seen_root, "/work/session") << c.name;
      EXPECT_FALSE(c.host->seen_vision) << c.name;
    }
  }
  // The surface switched off asks no host at all.
  auto host = std::make_shared<FakeBrowser>(std::vector<ListedTool>{});
  AgentBuild off = AgentBuild::defaults();
  off.browser_surface = false;
  // A working host is given all the same, so the missing browser tool can only be due to the
  // switch.
  off.browser_host = host;
  EXPECT_EQ(build(std::move(off)).tool_names, kDefaultTools);
}

// Checks how a listing becomes the dispatcher's action list: the computer_ prefix is stripped,
// refused and blank names are dropped, picture actions go without vision, and the catalog steps in
// when the listing fails or leaves nothing usable.
TEST(BuildAgent, ComputerSurfaceActions) {
  struct Case {
    const char* name;
    base::Result<std::vector<ListedTool>> listing;
    bool vision;
    Names actions;
  };
  // In the live listing without vision, computer_click becomes click, computer_zoom is cut for
  // needing pictures, computer_shell is refused once stripped, and scroll passes unprefixed.
  // scroll is not in the catalog, so a live listing is not limited to the catalog's actions.
  const Case cases[] = {
      {"host unreachable: catalog",
       std::unexpected(base::Error("connection refused")),
       true,
       {"click", "zoom", "get_desktop_state", "type"}},
      {"empty listing: catalog without vision tools", std::vector<ListedTool>{}, false, {"click", "type"}},
      {"live listing, prefixes stripped",
       std::vector<ListedTool>{
           {"computer_click", "(x, y)"}, {"computer_zoom", {}}, {"scroll", "(dy)"}, {"computer_shell", {}}},
       false,
       {"click", "scroll"}},
      {"live listing of nothing usable: catalog",
       std::vector<ListedTool>{{"computer_shell", {}}},
       true,
       {"click", "zoom", "get_desktop_state", "type"}},
  };
  for (const Case& c : cases) {
    auto host = std::make_shared<FakeComputer>(c.listing);
    AgentBuild b = AgentBuild::defaults();
    b.browser_surface = false;
    b.computer_surface = true;
    b.computer_host = host;
    b.vision = c.vision;
    // The tool itself is registered in all these cases; only its actions differ.
    EXPECT_EQ(build(std::move(b)).tool_names, plus(kDefaultTools, {"computer"})) << c.name;
    EXPECT_EQ(host->seen_actions, c.actions) << c.name;
  }
  auto host = std::make_shared<FakeComputer>(std::vector<ListedTool>{{"computer_click", "(x, y)"}, {"scroll", "(dy)"}});
  AgentBuild b = AgentBuild::defaults();
  b.browser_surface = false;
  b.computer_surface = true;
  b.computer_host = host;
  build(std::move(b));
  // Signatures are keyed by the stripped name, so computer_click's text is found under click, the
  // same name the action list uses.
  EXPECT_EQ(host->seen_signatures, (std::map<std::string, std::string>{{"click", "(x, y)"}, {"scroll", "(dy)"}}));

  // No computer host in this build: no computer tool.
  AgentBuild none = AgentBuild::defaults();
  none.browser_surface = false;
  // The surface is wanted but computer_host stays null, which must give a smaller toolset and not
  // an error.
  none.computer_surface = true;
  EXPECT_EQ(build(std::move(none)).tool_names, kDefaultTools);
}

// A value in the record beats the config, and the config beats the built-in default. The turn
// limit is the budget plus two and the last turn is one below the limit, so 100 gives 102 and 101.
// One turn is the exception: the limit is 3, but the last turn is the largest number.
TEST(BuildAgent, SettingsFromTheRecordTheConfigAndTheDefaults) {
  struct Case {
    const char* name;
    std::function<void(AgentBuild&, config::Config&)> change;
    uint64_t max_tokens;
    uint64_t turn_limit;
    uint64_t last_turn;
    std::optional<double> temperature;
    const char* params;
  };
  const Case cases[] = {
      {"defaults", [](AgentBuild&, config::Config&) {}, 32768, 102, 101, std::nullopt, nullptr},
      {"config values",
       [](AgentBuild&, config::Config& c) {
         c.max_output_tokens = 4000;
         // Above the accepted range, so 7 comes out as 2.0.
         c.temperature = 7;
       },
       4000, 102, 101, 2.0, nullptr},
      {"record over config",
       [](AgentBuild& b, config::Config& c) {
         c.max_output_tokens = 4000;
         b.max_tokens = 100;
         c.temperature = 0.5;
         // The record's value wins over the config's 0.5 first and is then raised to the lower
         // bound, so the result is 0.0.
         b.temperature = -1.5;
       },
       100, 102, 101, 0.0, nullptr},
      {"one turn", [](AgentBuild& b, config::Config&) { b.max_turns = 1; }, 32768, 3, kMax, std::nullopt, nullptr},
      {"two turns", [](AgentBuild& b, config::Config&) { b.max_turns = 2; }, 32768, 4, 3, std::nullopt, nullptr},
      {"largest budget saturates", [](AgentBuild& b, config::Config&) { b.max_turns = kMax; }, 32768, kMax, kMax - 1,
       std::nullopt, nullptr},
      {"max_turns over turn_budget",
       [](AgentBuild& b, config::Config&) {
         // max_turns replaces turn_budget when both are set, even when it is larger: 20 gives 22
         // and 21, where 10 would have given 12 and 11.
         b.turn_budget = 10;
         b.max_turns = 20;
       },
       32768, 22, 21, std::nullopt, nullptr},
      {"thinking with the config's effort",
       [](AgentBuild& b, config::Config& c) {
         // The record names no effort of its own, so the config's "high" is used. With thinking
         // off, the other cases expect no additional parameters.
         b.thinking = true;
         c.default_reasoning_effort = "high";
       },
       32768, 102, 101, std::nullopt, R"({"reasoning":{"enabled":true,"effort":"high"}})"},
  };
  for (const Case& c : cases) {
    AgentBuild b = AgentBuild::defaults();
    b.browser_surface = false;
    config::Config config;
    c.change(b, config);
    const BuiltAgent built = build(std::move(b), config);
    const llm::AgentSettings& s = built.spec.settings;
    EXPECT_EQ(s.max_tokens, c.max_tokens) << c.name;
    EXPECT_EQ(s.turn_limit, c.turn_limit) << c.name;
    EXPECT_EQ(s.temperature, c.temperature) << c.name;
    // A null params means the settings must hold no additional parameters at all, which is
    // different from an empty object.
    if (c.params) {
      ASSERT_TRUE(s.additional_params.has_value()) << c.name;
      // Compared as compact text, so the order of the keys counts as well as their values.
      EXPECT_EQ(base::to_compact(*s.additional_params), c.params) << c.name;
    } else {
      EXPECT_FALSE(s.additional_params.has_value()) << c.name;
    }
    // FinalTurnHook must be the last on the stack. Taking it from the back checks its place and
    // gives access to the last turn it was built with.
    auto final_turn = std::dynamic_pointer_cast<turn_recovery::FinalTurnHook>(built.spec.hooks.back());
    ASSERT_NE(final_turn, nullptr) << c.name;
    EXPECT_EQ(final_turn->last_turn(), c.last_turn) << c.name;
  }
}

// Calls build_agent directly rather than through the helper, to use one model for two builds: one
// with no optional hooks and one with all three.
TEST(BuildAgent, HookStackOrder) {
  const auto model = vision::VisionExpandingModel::with_vision_support(nullptr, true);
  const trace::RunTrace trace;
  config::test::ScopedEnv env;
  env.set("SECURE", "0");
  // The client is only handed to the hooks. The test runs no turn, so no workspace manager has to
  // answer at this address.
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token("127.0.0.1:1", "tok-1");
  // Both hooks below dereference the result, so a failed connect has to stop the test here.
  ASSERT_TRUE(client.has_value());

  // Without trace, personal data or steering: vision, turn recovery, final turn.
  AgentBuild bare = AgentBuild::defaults();
  bare.browser_surface = false;
  const BuiltAgent plain = runtime::testing::run([&]() -> runtime::Task<BuiltAgent> {
    // build_agent takes the model by value and it is moved in, so each build gets a copy and the
    // shared const model stays usable.
    vision::VisionExpandingModel copy = model;
    const config::Config config;
    co_return co_await build_agent(std::move(bare), sandbox::Sandbox(false, {}), std::move(copy), config, "");
  });
  // The size is asserted first because the lines below index into the stack.
  ASSERT_EQ(plain.spec.hooks.size(), 3u);
  EXPECT_NE(std::dynamic_pointer_cast<vision::VisionRequestHook>(plain.spec.hooks[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<turn_recovery::TurnRecoveryHook>(plain.spec.hooks[1]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<turn_recovery::FinalTurnHook>(plain.spec.hooks[2]), nullptr);

  AgentBuild full = AgentBuild::defaults();
  full.browser_surface = false;
  full.trace = trace;
  full.pii_client = *client;
  auto steering = std::make_shared<steering::SteeringHook>(*client, steering::SteeringHook::Options{});
  full.steering = steering;
  const BuiltAgent stacked = runtime::testing::run([&]() -> runtime::Task<BuiltAgent> {
    vision::VisionExpandingModel copy = model;
    const config::Config config;
    co_return co_await build_agent(std::move(full), sandbox::Sandbox(false, {}), std::move(copy), config, "");
  });
  // The optional hooks fill places 2 to 4 as trace, personal data and steering. The vision hook
  // stays first and the final turn hook stays last.
  ASSERT_EQ(stacked.spec.hooks.size(), 6u);
  EXPECT_NE(std::dynamic_pointer_cast<vision::VisionRequestHook>(stacked.spec.hooks[0]), nullptr);
  auto pushed_trace = std::dynamic_pointer_cast<trace::RunTrace>(stacked.spec.hooks[2]);
  ASSERT_NE(pushed_trace, nullptr);
  // The record holds the trace by value, so the pushed hook is another object. What must match is
  // the underlying record both write to, not the address.
  EXPECT_TRUE(pushed_trace->same_record(trace));
  EXPECT_NE(std::dynamic_pointer_cast<pii::PiiRevealHook>(stacked.spec.hooks[3]), nullptr);
  // Steering is shared by pointer, so here the very same object is expected.
  EXPECT_EQ(stacked.spec.hooks[4], steering);
  EXPECT_NE(std::dynamic_pointer_cast<turn_recovery::FinalTurnHook>(stacked.spec.hooks[5]), nullptr);
}

// The prompt's context must describe the toolset after filtering, not the one the record asked
// for, or the prompt would speak of tools the model cannot call.
TEST(BuildAgent, PreambleContextFromTheRecordAndTheFinalToolList) {
  AgentBuild b = every_context();
  b.tool_allowlist = Names{"ask"};
  b.cwd = "/work/here";
  b.file_access = session::FileAccess::UploadsOnly;
  b.mcp_unavailable = {{"linear", "token expired"}};
  b.skills = std::make_shared<std::vector<skills::Skill>>(
      std::vector<skills::Skill>{{"mcp_github", "", "", "mcp://github"},
                                 {"mcp_linear", "", "", "mcp://linear#issues"},
                                 {"MCP_jira", "", "", "mcp://jira"},
                                 {"mcp_notion", "", "", "https://notion"},
                                 {"pdf", "", "", "/skills/pdf/SKILL.md"}});
  const BuiltAgent built = build(std::move(b));
  ASSERT_TRUE(built.preamble_context.has_value());
  const prompt::PreambleContext& ctx = *built.preamble_context;
  EXPECT_EQ(ctx.tools, (Names{"search_skills", "load_skill", "read", "ask", "dispatch_subagents"}));
  EXPECT_EQ(ctx.file_access, "uploads_only");
  ASSERT_EQ(ctx.mcp_unavailable.size(), 1u);
  EXPECT_EQ(ctx.mcp_unavailable[0].reason, "token expired");
  EXPECT_EQ(ctx.mcp_guides, Names{"mcp_github"});
  EXPECT_EQ(ctx.context, "ctx");
  EXPECT_EQ(ctx.cwd, "/work/here");
  EXPECT_TRUE(ctx.vision);
  ASSERT_TRUE(built.spec.settings.preamble.has_value());
  EXPECT_FALSE(built.spec.settings.preamble->empty());

  AgentBuild quiet = AgentBuild::defaults();
  quiet.browser_surface = false;
  const BuiltAgent q = build(std::move(quiet));
  // A record without file access has no restriction, and the prompt context says so as "write".
  EXPECT_EQ(q.preamble_context->file_access, "write");
  EXPECT_TRUE(q.preamble_context->mcp_guides.empty());
}

TEST(BuildAgent, SystemPromptIsTheOverrideThenTheSummary) {
  AgentBuild b = AgentBuild::defaults();
  b.browser_surface = false;
  b.system_prompt_override = prompt::SystemPromptOverride::text("You are a flow runner.");
  // Present but empty, which is not the same as no summary.
  b.previous_summary = "";
  const BuiltAgent built = build(std::move(b));
  ASSERT_TRUE(built.spec.settings.preamble.has_value());
  const std::string& text = *built.spec.settings.preamble;
  EXPECT_TRUE(text.starts_with("You are a flow runner.")) << text;
  // An empty summary still brings its header, last.
  EXPECT_TRUE(text.ends_with(prompt::summary_block(""))) << text;

  // File-tools mode has no system prompt, override or not.
  AgentBuild files = every_context();
  // Starts from the full record so that the absence of a prompt is due to the mode and not to a
  // lack of content. Both the context and the preamble must be absent, not merely empty.
  files.file_tools_only = true;
  files.system_prompt_override = prompt::SystemPromptOverride::text("ignored");
  const BuiltAgent f = build(std::move(files));
  EXPECT_FALSE(f.preamble_context.has_value());
  EXPECT_FALSE(f.spec.settings.preamble.has_value());
}

TEST(BuildAgent, SkillsBlockFollowsThePreambleBeforeTheSummary) {
  AgentBuild b = AgentBuild::defaults();
  b.browser_surface = false;
  b.system_prompt_override = prompt::SystemPromptOverride::text("You are a flow runner.");
  b.previous_summary = "earlier";
  b.skills = std::make_shared<std::vector<skills::Skill>>(
      std::vector<skills::Skill>{{"pdf", "Read PDFs.", "Body.", "/s/pdf/SKILL.md"}, {"a/b", "c", "", ""}});
  const BuiltAgent built = build(std::move(b));
  // Rendered by the real function, so the test fixes where the block stands and not its wording.
  // The second skill is left out, since a/b must not be listed, and the body and path are blank
  // because the block does not depend on them.
  const std::string block = skills::render::render_skills_block({{"pdf", "Read PDFs.", "", ""}});
  // An empty block would let the ends_with check below pass without showing that the skills are in
  // the prompt.
  ASSERT_FALSE(block.empty());
  const std::string& text = *built.spec.settings.preamble;
  EXPECT_TRUE(text.starts_with("You are a flow runner.")) << text;
  EXPECT_TRUE(text.ends_with(block + prompt::summary_block("earlier"))) << text;
}

TEST(BuildAgent, SkillToolsServeTheRunsSkills) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "pdf");
  // The stream is a temporary, closed at the end of this statement, so the file is complete on
  // disk before the build looks for skills.
  std::ofstream(dir.path() / "pdf/SKILL.md") << "---\nname: pdf\ndescription: Read PDFs.\n---\nUse pdftotext.\n";
  AgentBuild b = AgentBuild::defaults();
  b.browser_surface = false;
  // No ready skill list is given, so the skills must come from this directory and reach both the
  // prompt and the load_skill tool.
  b.skill_dirs = std::vector<std::filesystem::path>{dir.path()};
  const BuiltAgent built = build(std::move(b));
  // The bytes are the UTF-8 form of the dash between name and description, and the description
  // comes from the file's front matter.
  EXPECT_NE(built.spec.settings.preamble->find("- `pdf` \xE2\x80\x94 Read PDFs.\n"), std::string::npos);
  // Asserted before the call, since the tool is picked by its place: search_skills is first and
  // load_skill second.
  ASSERT_EQ(built.spec.tools[1]->name(), "load_skill");
  const llm::ToolOutput out =
      runtime::testing::run([&] { return built.spec.tools[1]->call(R"({"name":"pdf"})", {"call_1"}); });
  // rfind from position 0 is a test for a prefix. The body follows the opening tag at once, so the
  // front matter has been removed.
  EXPECT_EQ(out.joined_text().rfind("<skill name=\"pdf\">\nUse pdftotext.\n", 0), 0u) << out.joined_text();
  // A given tool is the one registered.
  AgentBuild given = AgentBuild::defaults();
  given.browser_surface = false;
  // Made without a skill list because only its identity is compared; it is never called.
  auto load = std::make_shared<tools::skills::LoadSkillTool>(nullptr);
  // The raw pointer is taken before the move empties load. The built agent keeps the tool alive,
  // so the address stays valid for the comparison.
  auto* expected = load.get();
  given.tools.push_back(std::move(load));
  const BuiltAgent g = build(std::move(given));
  // The registered object is the gate's wrapper, so the given tool has to be unwrapped before its
  // address can match.
  EXPECT_EQ(std::dynamic_pointer_cast<tools::Gated>(g.spec.tools[1])->tool().get(), expected);
}

// A tool a family makes that no mode's order names could never be called:
// the build names it rather than drop it silently.
TEST(BuildAgent, AToolNoModeNamesIsReported) {
  struct Case {
    const char* name;
    std::function<void(AgentBuild&)> change;
    Names unordered;
  };
  const Case cases[] = {
      {"a family's tool", [](AgentBuild& b) { b.tools.push_back(named("count_lines")); }, {"count_lines"}},
      // The surfaces' dispatchers go through the same order by name.
      {"hosts' dispatchers under other names",
       [](AgentBuild& b) {
         // The loop below switches the browser off before it calls change, so this case has to
         // switch it on again.
         b.browser_surface = true;
         b.browser_host = std::make_shared<FakeBrowser>(std::vector<ListedTool>{}, "screenshot");
         b.computer_surface = true;
         b.computer_host = std::make_shared<FakeComputer>(std::vector<ListedTool>{}, "computer_zoom");
       },
       {"screenshot", "computer_zoom"}},
  };
  for (const Case& c : cases) {
    telemetry::CaptureSink sink;
    AgentBuild b = AgentBuild::defaults();
    b.browser_surface = false;
    c.change(b);
    const BuiltAgent built = build(std::move(b));
    // The dispatchers are reported in the order browser, then computer. Their names must not turn
    // up among the registered tools, which the next check confirms.
    EXPECT_EQ(built.unordered, c.unordered) << c.name;
    EXPECT_EQ(built.tool_names, kDefaultTools) << c.name;
    EXPECT_EQ(sink.with_message("tool made but named by no mode's order; dropped").size(), c.unordered.size())
        << c.name;
  }
}

TEST(BuildAgent, EveryToolGoesThroughTheRunsGate) {
  AgentBuild b = AgentBuild::defaults();
  b.browser_surface = false;
  b.tools.push_back(named("ask"));
  const BuiltAgent built = build(std::move(b));
  // Checks the count first, because the loop below would also pass on an empty toolset.
  ASSERT_EQ(built.spec.tools.size(), kDefaultTools.size() + 1);
  for (const auto& tool : built.spec.tools) EXPECT_NE(std::dynamic_pointer_cast<tools::Gated>(tool), nullptr);
}

TEST(AgentBuildDefaults, RootIsTheNoSessionScratchDirectory) {
  const AgentBuild b = AgentBuild::defaults();
  EXPECT_EQ(b.root.filename(), "no-session");
  EXPECT_EQ(b.root.parent_path().filename(), "scratch");
  EXPECT_EQ(b.turn_budget, 100u);
  EXPECT_TRUE(b.browser_surface);
  EXPECT_FALSE(b.computer_surface);
  EXPECT_TRUE(b.vision);
}

}  // namespace
}  // namespace agent::build

namespace agent::build {
namespace {

// Under /var/tmp: the jail gives commands a private /tmp.
class VarTmpRoot {
 public:
  // mkdtemp writes the unique name over the X's in place, so it needs the string's own writable
  // buffer, and pattern then holds the real path.
  VarTmpRoot() {
    std::string pattern = "/var/tmp/agent-build-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    // Resolves symbolic links, so that paths compared or mounted later are the real ones.
    path_ = std::filesystem::canonical(pattern);
  }
  ~VarTmpRoot() {
    // The error_code overload keeps the clean-up from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Read-only access drops edit and write in any case, but bash may stay if the jail itself stops
// writes. The test checks the toolset, then runs a writing command to see that the jail really
// holds, then repeats the build without the jail.
TEST(BuildAgent, ReadOnlySessionKeepsBashOnlyInsideAJailThatCannotWrite) {
  // The claim about writing can only be tested where bwrap works, so other machines skip the test
  // with the probe's error as the reason.
  if (!sandbox::os::bwrap_probe().works) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  VarTmpRoot ws;
  const std::filesystem::path root = ws.path() / "proj";
  std::filesystem::create_directories(root);
  sandbox::Sandbox jail(true, std::nullopt);
  // The workspace root is the directory above the project, so the session's root lies inside it.
  jail.workspace_root = ws.path();
  jail.root = root;

  telemetry::CaptureSink sink;
  AgentBuild b = AgentBuild::defaults();
  b.browser_surface = false;
  b.root = root;
  b.file_access = session::FileAccess::ReadOnly;
  const BuiltAgent built = build(std::move(b), {}, jail);
  ASSERT_EQ(built.tool_names,
            (Names{"search_skills", "load_skill", "read", "grep", "find_files", "list_dir", "bash", "todo"}));
  const auto lines = sink.with_message("applied context file access to toolset");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*telemetry::find_field(lines[0], "bash_jailed"), telemetry::FieldValue(true));

  llm::ToolPtr bash;
  for (const llm::ToolPtr& tool : built.spec.tools) {
    // Looked up by name because its place depends on which file tools the access mode left in.
    if (tool->name() == "bash") bash = tool;
  }
  ASSERT_NE(bash, nullptr);
  const llm::ToolOutput out = runtime::testing::run([&]() -> runtime::Task<llm::ToolOutput> {
    llm::ToolCallContext context{"call-1"};
    co_return co_await bash->call(R"({"command":"echo x > made.txt"})", std::move(context));
  });
  // The file is looked for on the host's disk, since the command's output alone would not show
  // whether the write got through. The output is printed only to explain a failure.
  EXPECT_FALSE(std::filesystem::exists(root / "made.txt")) << out.joined_text();

  // The same session with the jail switched off loses bash altogether.
  AgentBuild unjailed = AgentBuild::defaults();
  unjailed.browser_surface = false;
  unjailed.root = root;
  unjailed.file_access = session::FileAccess::ReadOnly;
  // The first build received its own copy of the sandbox, so this change affects only the build
  // below.
  jail.os_jail_enabled = false;
  EXPECT_EQ(build(std::move(unjailed), {}, jail).tool_names,
            (Names{"search_skills", "load_skill", "read", "grep", "find_files", "list_dir", "todo"}));
}

}  // namespace
}  // namespace agent::build

namespace agent::build {
namespace {

// read comes after the two skill tools.
constexpr size_t kReadAt = 2;

// The file tools share the run's read record and the configured size limit.
TEST(BuildAgent, FileToolsFollowTheConfigsTrackingAndSizeLimit) {
  test_support::TempDir root;
  { std::ofstream(root.path() / "notes.txt") << "twelve bytes"; }
  // Both reads go through one built agent, because the read record belongs to a run. Each call of
  // read_twice builds a new agent, so one config's reads cannot count as repeats in the next.
  auto read_twice = [&](config::Config config) {
    AgentBuild b = AgentBuild::defaults();
    b.browser_surface = false;
    b.root = root.path();
    BuiltAgent built = build(std::move(b), config);
    return runtime::testing::run([&]() -> runtime::Task<std::vector<llm::ToolOutput>> {
      std::vector<llm::ToolOutput> outs;
      for (int i = 0; i < 2; ++i) {
        llm::ToolCallContext context{"call-" + std::to_string(i)};
        // The path is relative, so it is resolved against the root set above.
        outs.push_back(co_await built.spec.tools[kReadAt]->call(R"({"path":"notes.txt"})", std::move(context)));
      }
      co_return outs;
    });
  };
  const auto tracked = read_twice({});
  EXPECT_FALSE(tracked[0].is_error) << tracked[0].joined_text();
  // The second read of an unchanged file is answered with a note that it was already read.
  EXPECT_NE(tracked[1].joined_text().find("already read"), std::string::npos) << tracked[1].joined_text();

  config::Config untracked;
  untracked.read_tracking = false;
  const auto free = read_twice(untracked);
  // With tracking off, the repeat must give the very same text as the first read.
  EXPECT_EQ(free[1].joined_text(), free[0].joined_text());

  config::Config small;
  // The file holds 12 bytes, so a limit of 4 makes even the first read an error.
  small.max_file_size = 4;
  const auto limited = read_twice(small);
  EXPECT_TRUE(limited[0].is_error) << limited[0].joined_text();
}

}  // namespace
}  // namespace agent::build
