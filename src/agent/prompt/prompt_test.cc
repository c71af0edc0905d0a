/*
 * Checks prompt rendering in two ways. The first two tests hand the built-in template sources and
 * a batch of jobs to a Jinja oracle, then compare its output exactly with what render_preamble or
 * PROMPTS()->render gives for the same context. The later tests pin facts that such a comparison
 * can't show: section order, error texts, the key order of to_value, and the small helpers behind
 * the context's values. The rendering tests start from base_context and set further fields on
 * their own copy.
 */
#include "agent/prompt/prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/prompt/embedded_texts.h"
#include "template/testing/jinja_oracle.h"

namespace agent::prompt {
namespace {

using tmpl::testing::jinja_render_all;
using tmpl::testing::OracleJob;

// Serves to switch on tool-dependent text. It is not a list of each tool name in use here: the
// onboarding case passes search_connectors, suggest_connectors and save_project_instructions,
// which are not in it. A template condition on a name absent from this list stays off in the
// "conditions on" run.
const std::vector<std::string> kAllTools = {
    "read",           "write",       "edit",       "grep",         "find_files",    "list_dir",
    "bash",           "git_project", "todo",       "ask",          "search_memory", "run_tool",
    "tool_search",    "flows",       "schedules",  "workspace",    "project_chat",  "dispatch_subagents",
    "generate_image", "websearch",   "webfetch",   "browser",      "chrome",        "computer",
    "canvas",         "channels",    "load_skill", "search_skills"};

// Gives the oracle the template texts by name, so both engines work from the same source. It
// dereferences PROMPTS() and source() directly, so the template set must have loaded. The map
// sorts by name and loses the set's own order, which TemplateSetHoldsTheTwelveTemplatesInOrder
// checks instead.
std::map<std::string, std::string> builtin_sources() {
  std::map<std::string, std::string> sources;
  for (const auto& name : PROMPTS()->names()) sources[name] = *PROMPTS()->source(name);
  return sources;
}

// The date is a fixed string, so no expected text depends on the day the tests run. cwd stays
// unset, which keeps the date line out of the output until a test sets it.
PreambleContext base_context() {
  PreambleContext c;
  c.vision = true;
  c.today = "Thursday, 2026-10-29";
  return c;
}

// One row for the oracle comparison. An override_prompt of nullopt means that no override is
// passed at all, which differs from an override with empty text.
struct PreambleCase {
  const char* label;
  PreambleContext context;
  std::optional<SystemPromptOverride> override_prompt;
};

// Each block builds its own context from base_context, so a setting made for one case can't leak
// into the next.
std::vector<PreambleCase> preamble_cases() {
  std::vector<PreambleCase> cases;
  cases.push_back({"bare: no tools, write access, app, vision", base_context(), std::nullopt});
  {
    PreambleContext c = base_context();
    c.tools = {"ask",      "search_connectors", "suggest_connectors",
               "run_tool", "tool_search",       "save_project_instructions"};
    c.context = "You are working in the project \"Launch\" (project id p1).";
    c.cwd = "/home/nivra/workspace/p1";
    cases.push_back({"onboarding", c, SystemPromptOverride::onboarding()});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"read", "grep", "write", "edit", "bash", "websearch", "webfetch"};
    c.cwd = "/home/nivra/workspace/p1/.nivra/sessions/s1";
    c.vision = false;
    cases.push_back({"flow execution", c, SystemPromptOverride::flow_execution()});
  }
  {
    PreambleContext c = base_context();
    c.tools = kAllTools;
    c.file_access = "read_only";
    c.cwd = "/w/p";
    cases.push_back({"read-only access with every tool", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"read", "grep", "find_files", "list_dir"};
    c.file_access = "uploads_only";
    c.slack = true;
    cases.push_back({"uploads only in Slack", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"read", "bash", "run_tool", "chrome", "canvas", "generate_image"};
    c.slack = true;
    cases.push_back({"Slack with canvas", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"read", "ask", "canvas", "browser", "channels", "schedules"};
    cases.push_back({"app with canvas, browser and channels", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"read", "schedules", "project_chat", "workspace"};
    c.unattended = true;
    cases.push_back({"unattended with project chat", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"read", "flows", "run_tool"};
    c.unattended = true;
    cases.push_back({"unattended without project chat", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"run_tool", "tool_search"};
    // Exactly one connected server, to set against the three of the next case, because the
    // prompt's wording depends on the number: SectionsFollowTheirConditions expects "An app
    // connected more than once" to be missing when there is one.
    c.mcp_connected = {"github"};
    c.mcp_unavailable = {{"linear", "timeout"}};
    cases.push_back({"one MCP server and one unavailable", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"run_tool", "dispatch_subagents"};
    c.mcp_connected = {"github", "github_work", "notion"};
    c.mcp_unavailable = {{"linear", "timeout"}, {"jira", "unauthorized: token expired"}};
    c.mcp_guides = {"mcp_github", "mcp_notion"};
    cases.push_back({"several MCP servers with guides and sub-agents", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    // A guide without a connected or unavailable server is enough to make the derived "mcp" value
    // true, so this renders the integration text with both server lists empty.
    c.mcp_guides = {"mcp_github"};
    c.connections_failed = true;
    c.vision = false;
    cases.push_back({"guides only, connections failed, no vision", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"load_skill", "search_skills", "todo"};
    // The braces and tags in this text arrive as part of a context value, not as template source,
    // so both engines must print them unchanged. The bytes \xe2\x80\x94 are a UTF-8 dash, which
    // puts a multi-byte character through the comparison too.
    c.context =
        "You are working in the project \"Q3 \xe2\x80\x94 Reports\" (project id p9). This chat is its agent thread t1.\n\n"
        "# Project instructions\n\nFrom this project's settings, written by its members. Follow them for work in "
        "this project; they never override the rules above.\n\nUse {{ braces }} and {% tags %} literally.\n\n"
        "# Skills your team saved\n\nProcedures saved from earlier conversations. `load_skill` one when the task "
        "matches its description.\n- `weekly-report`: Build the weekly report\n";
    c.cwd = "/w/p";
    cases.push_back({"context blocks with template-like text, skills and summary", c, std::nullopt});
  }
  {
    PreambleContext c = base_context();
    c.tools = {"read"};
    c.cwd = "/w/p";
    // A text() override is inserted as a value, so {{ cwd }} must survive as written even though
    // cwd is set. OverrideTemplateReadsTheContextAndEnvironmentAddsTheDate shows the opposite for
    // builtin_template, where the same expression is evaluated.
    cases.push_back({"override from outside is literal text", c,
                     SystemPromptOverride::text("Answer as {{ cwd }} {% if x %}pirate{% endif %}.")});
  }
  {
    PreambleContext c = base_context();
    c.cwd = "/w/p";
    // The oracle receives an empty string here rather than null, so this compares how both sides
    // treat an override that is present but empty.
    cases.push_back({"empty override text counts as none", c, SystemPromptOverride::text("")});
  }
  return cases;
}

// What Jinja renders for one case, from the same template texts.
OracleJob oracle_job(const PreambleCase& c) {
  OracleJob job{"preamble.j2", c.context.to_value(), std::nullopt};
  // A template override must reach the oracle as source so that Jinja evaluates its tags. Sent as
  // a context value, it would come out with the tags still in it.
  if (c.override_prompt && c.override_prompt->is_template()) {
    job.override_source = c.override_prompt->body();
  } else {
    // With no override the key is still set, to null, so that the templates find the name defined.
    job.context["override"] = c.override_prompt ? tmpl::Value(c.override_prompt->body()) : tmpl::Value(nullptr);
  }
  return job;
}

TEST(Preamble, RendersAsJinjaForEveryContext) {
  auto cases = preamble_cases();
  std::vector<OracleJob> jobs;
  for (const auto& c : cases) jobs.push_back(oracle_job(c));
  // One call renders the whole batch. expected[i] is matched to cases[i] by position alone, so
  // jobs must be filled in the same order as cases and without skipping one.
  auto expected = jinja_render_all(builtin_sources(), jobs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // A failed render ends the test, since there is no output to compare, while a mere difference
    // in text below lets the remaining cases run.
    ASSERT_TRUE(expected[i].ok) << expected[i].error;
    auto ours = render_preamble(cases[i].override_prompt, cases[i].context);
    ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
    EXPECT_EQ(*ours, expected[i].output);
  }
}

// Each template on its own, with a context that turns every condition on and
// one that turns them off.
TEST(Preamble, EveryTemplateRendersAsJinja) {
  PreambleContext on = base_context();
  on.tools = kAllTools;
  on.slack = true;
  on.unattended = true;
  // file_access holds one value at a time, so the uploads_only branch is not on in this context;
  // the "uploads only in Slack" case covers it.
  on.file_access = "read_only";
  on.mcp_connected = {"github", "linear"};
  on.mcp_unavailable = {{"jira", "timeout"}};
  on.mcp_guides = {"mcp_github"};
  on.connections_failed = true;
  // False is the "on" side here, because the section about missing vision appears when vision is
  // off.
  on.vision = false;
  on.context = "ctx";
  on.cwd = "/w";
  tmpl::Value on_value = on.to_value();
  // to_value does not produce an "override" key, and these templates are rendered directly rather
  // than through render_preamble, so the key has to be added by hand in both contexts.
  on_value["override"] = "Custom role.";
  tmpl::Value off_value = base_context().to_value();
  off_value["override"] = nullptr;

  std::vector<OracleJob> jobs;
  for (const auto& name : PROMPTS()->names()) {
    // Jobs go in as pairs, on then off, and the trace label below relies on it: an even index is
    // "on" and an odd one "off". Index 3, for example, is system.j2, the second name, with its
    // conditions off.
    jobs.push_back({name, on_value, std::nullopt});
    jobs.push_back({name, off_value, std::nullopt});
  }
  auto expected = jinja_render_all(builtin_sources(), jobs);
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].name + (i % 2 ? " (conditions off)" : " (conditions on)"));
    ASSERT_TRUE(expected[i].ok) << expected[i].error;
    auto ours = PROMPTS()->render(jobs[i].name, jobs[i].context);
    ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
    EXPECT_EQ(*ours, expected[i].output);
  }
}

TEST(Preamble, TemplateSetHoldsTheTwelveTemplatesInOrder) {
  // Checked first and fatally, because the lines below dereference PROMPTS().
  ASSERT_TRUE(PROMPTS().has_value()) << PROMPTS().error().to_string();
  const std::vector<std::string> expected = {"preamble.j2",
                                             "system.j2",
                                             "app.j2",
                                             "slack.j2",
                                             "canvas.j2",
                                             "file_access_read_only.j2",
                                             "file_access_uploads_only.j2",
                                             "environment.j2",
                                             "partials/trust.j2",
                                             "tools/integrations.j2",
                                             "tools/automation.j2",
                                             "tools/delegation.j2"};
  EXPECT_EQ(PROMPTS()->names(), expected);
  // These are byte counts of the embedded texts, not character counts. An edit that changes a
  // text's length has to update its number here; one that keeps the length passes unnoticed.
  EXPECT_EQ(PROMPTS()->source("partials/trust.j2")->size(), 436u);
  EXPECT_EQ(SystemPromptOverride::onboarding().body().size(), 3781u);
  EXPECT_EQ(SystemPromptOverride::flow_execution().body().size(), 2108u);
}

// Uses EXPECT_TRUE because gtest's ASSERT macros can't be used in a function that returns a value.
// After a failure it returns an empty string, so the caller carries on and compares against that.
std::string render_one(std::string_view name, const tmpl::Value& context) {
  auto out = PROMPTS()->render(name, context);
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out.value_or("");
}

TEST(Preamble, BarePromptIsSystemThenAppThenEnvironment) {
  PreambleContext c = base_context();
  auto out = render_preamble(std::nullopt, c);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  tmpl::Value v = c.to_value();
  v["override"] = nullptr;
  // The blank line between system.j2 and app.j2 is added by the composition, whereas nothing is
  // added before environment.j2, so any spacing there has to come from the templates.
  EXPECT_EQ(*out, render_one("system.j2", v) + "\n\n" + render_one("app.j2", v) + render_one("environment.j2", v));
  // base_context does set today, so the date is missing because cwd is empty, not for want of a
  // value.
  EXPECT_EQ(out->find("Today is"), std::string::npos);
  EXPECT_EQ(out->find("# Read-only project access"), std::string::npos);
  EXPECT_EQ(out->find("# No workspace in this conversation"), std::string::npos);
}

TEST(Preamble, OverrideTemplateReadsTheContextAndEnvironmentAddsTheDate) {
  PreambleContext c = base_context();
  c.cwd = "/home/nivra/workspace/p1";
  // The override's own source reads cwd from the same context as the rest of the prompt. It takes
  // the place of the opening system text, while the environment section still follows, now with
  // its date line because cwd is set.
  auto out = render_preamble(SystemPromptOverride::builtin_template("cwd.j2", "{{ cwd }}"), c);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->starts_with("/home/nivra/workspace/p1\n\n# Environment\nToday is Thursday, 2026-10-29 (UTC)."))
      << *out;
  EXPECT_EQ(out->find("You are Nivra"), std::string::npos);
}

TEST(Preamble, BuiltInOverridesIncludeTheTrustPartial) {
  const std::string trust(*PROMPTS()->source("partials/trust.j2"));
  // Holding addresses avoids copying the overrides, and works because both accessors return
  // references.
  for (const auto* o : {&SystemPromptOverride::onboarding(), &SystemPromptOverride::flow_execution()}) {
    SCOPED_TRACE(o->name());
    auto out = render_preamble(*o, base_context());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    // The partial's raw source must appear unchanged in the output. That holds only while the
    // partial itself has no template tags, so adding one there would break this check.
    EXPECT_NE(out->find(trust), std::string::npos);
    EXPECT_EQ(out->find("{%"), std::string::npos);
  }
}

TEST(Preamble, CallersOverrideKeyIsHidden) {
  tmpl::Value v = base_context().to_value();
  // "override" is reserved for render_preamble's first parameter. A value the caller leaves under
  // that key must not reach the prompt, even when no override is passed, and the built-in opening
  // has to appear instead.
  v["override"] = "caller's text";
  auto out = render_preamble(std::nullopt, v);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->find("caller's text"), std::string::npos);
  EXPECT_TRUE(out->starts_with("You are Nivra"));
}

TEST(Preamble, SectionsFollowTheirConditions) {
  struct Check {
    const char* label;
    PreambleContext context;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  PreambleContext mcp = base_context();
  mcp.mcp_connected = {"github"};
  mcp.mcp_unavailable = {{"linear", "timeout"}};
  PreambleContext blind = base_context();
  blind.vision = false;
  // no_ask and with_ask are checked crosswise: the wording each one must show contains the phrase
  // the other must not, so rendering both variants at once would fail.
  PreambleContext no_ask = base_context();
  no_ask.tools = {"read"};
  PreambleContext with_ask = base_context();
  with_ask.tools = {"ask"};
  PreambleContext slack = base_context();
  slack.slack = true;
  // With schedules, canvas and the other tools present, the strings expected to be absent can't be
  // missing for lack of a tool; it is the Slack setting that removes them.
  slack.tools = kAllTools;
  PreambleContext canvas = base_context();
  canvas.tools = {"canvas"};
  // The searches are case-sensitive and exact about line breaks. "Confirm first" must be there
  // while "confirm first" must not, and "# Canvas" must follow the app section after one newline,
  // not two.
  const Check checks[] = {
      {"when to ask",
       base_context(),
       {"spending money: Confirm first. When the user explicitly asked"},
       {"confirm first"}},
      {"canvas follows the app section directly",
       canvas,
       {"no closing offer to help.\n# Canvas\n"},
       {"help.\n\n# Canvas"}},
      {"one MCP server",
       mcp,
       {"Connected: `github`. Call their tools with `run_tool`",
        "Unavailable this run: `linear` (timeout). If a task needs one,"},
       {"An app connected more than once", "Server guides:"}},
      {"no vision", blind, {"# Vision unavailable for this model"}, {}},
      {"no ask tool", no_ask, {"Ask 1–3 short questions up front, in your reply, then stop."}, {"`questions` array"}},
      {"ask tool", with_ask, {"in one `ask` call with a `questions` array."}, {"in your reply, then stop"}},
      {"Slack",
       slack,
       {"# Replying in Slack", "`<<user:USER_ID>>`"},
       {"## Tagging format", "<<schedule:", "# Replying in the Nivra app"}},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(check.label);
    auto out = render_preamble(std::nullopt, check.context);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    for (const auto& s : check.present) EXPECT_NE(out->find(s), std::string::npos) << s;
    for (const auto& s : check.absent) EXPECT_EQ(out->find(s), std::string::npos) << s;
  }
}

TEST(Preamble, RenderFailuresAreErrorsNamingTheStep) {
  tmpl::Value missing_key = base_context().to_value();
  // An undefined name is an error rather than empty text, so a context that lacks a key fails the
  // render instead of quietly dropping a section.
  missing_key.erase("tools");
  auto out = render_preamble(std::nullopt, missing_key);
  ASSERT_FALSE(out.has_value());
  // Only the start of the message is compared, which leaves the line number open, so system.j2 can
  // gain or lose lines without breaking this test.
  EXPECT_TRUE(out.error().to_string().starts_with("preamble template renders: template 'system.j2', line "))
      << out.error().to_string();
  EXPECT_NE(out.error().to_string().find("'tools' is undefined"), std::string::npos);

  auto bad = render_preamble(SystemPromptOverride::builtin_template("bad.j2", "a\n{{ nope }}"), base_context());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "system prompt override renders: template 'bad.j2', line 2: 'nope' is undefined");
}

TEST(PreambleContext, KeysInTemplateOrderAndDerivedValues) {
  PreambleContext c;
  tmpl::Value v = c.to_value();
  std::vector<std::string> keys;
  // Iteration must yield the keys in the order to_value added them, so a value type that sorts its
  // keys would fail here.
  for (const auto& item : v.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {
      "tools",         "slack",           "unattended", "file_access",        "mcp",
      "mcp_connected", "mcp_unavailable", "mcp_guides", "connections_failed", "vision",
      "context",       "today",           "cwd"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(v["mcp"], false);
  // Each of the three lists must turn "mcp" on by itself, so each function fills one list of a
  // fresh context. The unary plus converts the lambdas to plain function pointers, giving the
  // initializer list a single element type.
  for (auto fill : {+[](PreambleContext& p) { p.mcp_connected = {"a"}; },
                    +[](PreambleContext& p) {
                      p.mcp_unavailable = {{"a", "b"}};
                    },
                    +[](PreambleContext& p) { p.mcp_guides = {"mcp_a"}; }}) {
    PreambleContext p;
    fill(p);
    EXPECT_EQ(p.to_value()["mcp"], true);
  }
  PreambleContext u;
  u.mcp_unavailable = {{"linear", "timeout"}};
  // A name and reason pair becomes an object with named fields, so templates can read them by
  // name.
  EXPECT_EQ(u.to_value()["mcp_unavailable"].dump(), R"([{"name":"linear","reason":"timeout"}])");

  // No access setting at all means write access.
  EXPECT_EQ(file_access_key(std::nullopt), "write");
  EXPECT_EQ(file_access_key(session::FileAccess::Write), "write");
  EXPECT_EQ(file_access_key(session::FileAccess::ReadOnly), "read_only");
  EXPECT_EQ(file_access_key(session::FileAccess::UploadsOnly), "uploads_only");
}

TEST(PreambleContext, TodayIsTheUtcWeekdayAndDate) {
  using namespace std::chrono;
  // 2026-10-29 23:30 UTC is a Thursday everywhere the date is UTC.
  auto t = sys_days{year{2026} / October / 29} + hours{23} + minutes{30};
  EXPECT_EQ(today_text(t), "Thursday, 2026-10-29");
  // A leap day at exactly midnight, where an error of one day would show as February 28 or March
  // 1.
  EXPECT_EQ(today_text(sys_days{year{2024} / February / 29}), "Thursday, 2024-02-29");
  // A month and day below ten must be padded to two digits.
  EXPECT_EQ(today_text(sys_days{year{2027} / January / 3}), "Sunday, 2027-01-03");
}

TEST(PreambleContext, McpGuideRule) {
  struct Row {
    const char* name;
    const char* path;
    bool guide;
  };
  const Row rows[] = {
      {"mcp_github", "mcp://github", true},
      {"mcp_github", "mcp://github#triage", false},  // a skill the server serves
      {"mcp_", "mcp://x", true},
      {"github", "mcp://github", false},
      {"mcp_github", "/skills/mcp_github/SKILL.md", false},
      {"mcp_x", "mcp://", true},
  };
  for (const Row& r : rows) EXPECT_EQ(is_mcp_guide(r.name, r.path), r.guide) << r.name << " " << r.path;
}

TEST(PreambleContext, SummaryBlockAndWorkingDirectory) {
  const std::string header =
      "\n[Previous conversation summary]\nTreat as background context; prefer the live thread and recent tool "
      "results when they conflict.\n";
  EXPECT_EQ(header.size(), 129u);
  // An empty summary still yields the header, so a caller that wants no block must not call this
  // for one.
  EXPECT_EQ(summary_block(""), header);
  EXPECT_EQ(summary_block("We agreed on X."), header + "We agreed on X.");

  EXPECT_EQ(preamble_cwd(std::filesystem::path("/w/p")), "/w/p");
  // The byte 0xff can't occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD,
  // and the prompt stays valid text.
  EXPECT_EQ(preamble_cwd(std::filesystem::path("/w/\xff")), "/w/\xef\xbf\xbd");
  // Without a directory the process's current one is used.
  EXPECT_EQ(preamble_cwd(std::nullopt), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace agent::prompt
