/*
 * Runs load_run_skills against a fake manager and a temporary directory, then checks what it
 * leaves behind: the returned skill list and version map, the files on disk, the edited prompt and
 * the marker messages in the session. The fixture keeps one turn, one manager and one pair of
 * directories for the whole test, so a second load sees the files and markers of the first.
 * Several tests depend on that carry-over, and clear the state by hand where they need a fresh
 * start. The remaining tests cover the per-session load tool, which reads the same cache, and the
 * check for whether a session asks for Chrome.
 */
#include "runner/run_skills.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/testing.h"
#include "skills/cache.h"
#include "skills/digest.h"
#include "skills/zip_test_support.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

namespace fs = std::filesystem;
using test_support::FakeWorkspaceManager;
using test_support::Reply;

// Parent directories come first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed before the function returns and the code under test sees
// the whole text.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison proves the file exists
// only when the expected text is not empty.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The front matter and the body both derive from the name, so later tests can tell from "Body of
// seo." alone which skill was loaded and that the front matter was removed.
std::string skill_md(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: About " + std::string(name) + ".\n---\nBody of " +
         std::string(name) + ".\n";
}

// Each row is path, category, version. The path goes in untrimmed, and so does the description
// made from it: " team/seo " gives "About  team/seo " with two blanks inside and one at the end.
proto::ListSkillsResponse catalog(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  proto::ListSkillsResponse out;
  for (const auto& [path, category, version] : rows) {
    proto::SkillCatalogEntry* e = out.add_skills();
    e->set_path(path);
    e->set_category(category);
    e->set_description("About " + path);
    e->set_version(version);
  }
  return out;
}

// The version travels beside the archive in the reply, not inside it; the archive holds just
// SKILL.md at its root.
Reply download(const std::string& name, const std::string& version) {
  proto::DownloadSkillResponse answer;
  answer.set_zip(skills::testing::libzip_archive({{"SKILL.md", skill_md(name)}}));
  answer.set_version(version);
  return Reply::message(answer);
}

session::SessionMessage row(session::MessageRole role, std::string content) {
  session::SessionMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

class RunSkillsTest : public ::testing::Test {
 protected:
  RunSkillsTest() {
    env_.emplace("SECURE", "0");
    turn_.session_id = "sess-1";
    turn_.assistant_id = "asst-1";
  }

  // The turn is edited in place: a load can strip the prompt and append marker messages, which is
  // why tests inspect turn_ afterwards and why a second load starts from the changed turn.
  RunSkills load(base::Result<proto::ListSkillsResponse> listed, RunKind kind = RunKind{},
                 const RunTools& tools = RunTools{}) {
    auto client = test_support::fake_manager_client(manager_);
    const config::Config config;
    SkillPlaces places{builtin_, static_};
    // The lambda captures locals by reference. That holds because run gives back the finished
    // RunSkills, so client, config and places outlive the work.
    return runtime::testing::run(
        [&] { return load_run_skills(client, config, std::move(listed), turn_, tools, kind, places); });
  }

  std::vector<std::string> names(const RunSkills& run) {
    std::vector<std::string> out;
    for (const auto& s : run.skills) out.push_back(s.name);
    return out;
  }

  std::optional<test_support::ScopedEnvVar> env_;
  // Must stay above builtin_ and static_: members are initialised in declaration order and both
  // paths are built from this directory.
  test_support::TempDir dir_;
  fs::path builtin_ = dir_.path() / "skills/__builtin";
  fs::path static_ = dir_.path() / "static";
  FakeWorkspaceManager manager_;
  SessionTurn turn_;
};

TEST_F(RunSkillsTest, CatalogVersionsLearnedAndIndex) {
  // The rows mix a duplicate path that differs in blanks, paths with one and three segments, and a
  // category that differs in case.
  const RunSkills run = load(catalog({{" team/seo ", "marketing", "v1"},
                                      {"team/seo", "marketing", "v2"},
                                      {"one", "learned", ""},
                                      {"a/b/c", "learned", ""},
                                      {"zeta/weekly", "learned", "3"},
                                      {"alpha/notes", "learned", ""},
                                      {"beta/other", "Learned", ""}}));
  // " team/seo " and "team/seo" meet under one trimmed key and the later row wins, giving v2.
  // "one" and "a/b/c" are missing because they do not have exactly two segments. An empty version
  // is still an entry.
  EXPECT_EQ(run.catalog_versions,
            (std::map<std::string, std::string>{
                {"team/seo", "v2"}, {"zeta/weekly", "3"}, {"alpha/notes", ""}, {"beta/other", ""}}));
  // Sorted by name, not by catalog order: zeta was listed before alpha. "beta/other" is absent
  // because the category "Learned" does not match "learned", although its version is known above.
  ASSERT_EQ(run.learned.size(), 2u);
  EXPECT_EQ(run.learned[0].name, "alpha/notes");
  EXPECT_EQ(run.learned[1].name, "zeta/weekly");
  EXPECT_EQ(run.builtin_dir, builtin_);
  // The line of the first row is present with v1 although the map ended at v2, so the index does
  // not simply repeat the map. The blank at the end of the description is gone, while the two
  // inside it remain.
  const std::string index = slurp(builtin_ / ".nivra-catalog.jsonl");
  EXPECT_NE(index.find("{\"path\":\"team/seo\",\"description\":\"About  team/seo\",\"version\":\"v1\"}\n"),
            std::string::npos)
      << index;

  // A failed catalog request leaves the index of the earlier run.
  telemetry::CaptureSink sink;
  // The sink is created after the first load, so the count below covers this failed request alone.
  const RunSkills failed = load(base::fail(base::Error::from_status(14, "down")));
  EXPECT_TRUE(failed.catalog_versions.empty());
  // The earlier text is known to be non-empty, so equality also shows that the file was not
  // removed.
  EXPECT_EQ(slurp(builtin_ / ".nivra-catalog.jsonl"), index);
  EXPECT_EQ(sink.count("ListSkills failed; catalog search will use any previous on-disk index"), 1u);
}

TEST_F(RunSkillsTest, PromptReferencesAreResolvedAndStripped) {
  // The replies are queued in the order of the prompt's references: the first answers team/seo,
  // the second makes team/gone fail.
  manager_.push("DownloadSkill", download("seo", "v1"));
  manager_.push("DownloadSkill", Reply::status(grpc::StatusCode::NOT_FOUND, "gone"));
  turn_.prompt = "use <<skill:team/seo>> and <<skill:team/gone>> now";
  telemetry::CaptureSink sink;
  const RunSkills run = load(catalog({{"team/seo", "marketing", "v1"}, {"team/gone", "marketing", ""}}));
  // Both tags go, also the one that could not be resolved, and the blanks around them stay: "use "
  // + " and " + " now".
  EXPECT_EQ(turn_.prompt, "use  and  now");
  EXPECT_TRUE(fs::exists(builtin_ / "team/seo/SKILL.md"));
  // The marker request may reach the manager after load has returned, so the test waits for it
  // instead of reading the list at once.
  ASSERT_TRUE(manager_.wait_for_requests("CreateAssistantMessage", 1, std::chrono::seconds(5)));
  const auto markers = manager_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage");
  // Exactly one marker for two references: the failed one must not be recorded as loaded.
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].content(), "team/seo");
  EXPECT_EQ(markers[0].role(), "skill");
  EXPECT_EQ(markers[0].session_id(), "sess-1");
  EXPECT_EQ(markers[0].parent_message_id(), "asst-1");
  // The marker also enters the session in memory, so this run sees the same history that was sent
  // to the manager.
  ASSERT_EQ(turn_.session.messages.size(), 1u);
  EXPECT_EQ(turn_.session.messages[0].role, session::MessageRole::Skill);
  EXPECT_EQ(turn_.session.messages[0].content, "team/seo");
  EXPECT_EQ(run.skill_markers, (SkillMarkers{"team/seo"}));
  EXPECT_TRUE(run.shared_skill_markers->contains("team/seo"));
  EXPECT_EQ(sink.count("failed to resolve prompt skill reference"), 1u);
  EXPECT_EQ(sink.count("resolved prompt skill references"), 1u);
}

TEST_F(RunSkillsTest, HistorySkillsAreRefreshedAndMarkersKnown) {
  // A default reply would answer any number of downloads, so the attempt count below is what
  // proves that there was just one.
  manager_.set_default("DownloadSkill", download("deploy", "v2"));
  // Three kinds of row: a skill in the catalog with no cached copy, a skill without a catalog row,
  // and a user text that merely looks like a skill path.
  turn_.session.messages = {row(session::MessageRole::Skill, "team/deploy"), row(session::MessageRole::Skill, "pdf"),
                            row(session::MessageRole::User, "team/other")};
  const RunSkills run = load(catalog({{"team/deploy", "ops", "v2"}}));
  EXPECT_EQ(skills::cache::read_cached_version(builtin_ / "team/deploy"), "v2");
  // Only team/deploy is fetched. "pdf" has no catalog row, yet it still counts as a marker below;
  // the user row gives neither a download nor a marker.
  EXPECT_EQ(manager_.attempts("DownloadSkill"), 1u);
  EXPECT_EQ(run.skill_markers, (SkillMarkers{"pdf", "team/deploy"}));
}

TEST_F(RunSkillsTest, SkillSourcesInOrderAndRestrictedRuns) {
  write(static_ / "notes/SKILL.md", skill_md("notes"));
  write(static_ / "pdf/SKILL.md", skill_md("pdf"));
  RunTools tools;
  tools.mcp_skills.skills = {{"mcp_srv", "Guide.", "guide body", "mcp://srv"}};
  // Skills served over MCP come after those from the static directory.
  EXPECT_EQ(names(load(catalog({}), RunKind{}, tools)).back(), "mcp_srv");
  const std::vector<std::string> all = names(load(catalog({}), RunKind{}, tools));
  EXPECT_TRUE(all == (std::vector<std::string>{"notes", "pdf", "mcp_srv"}) ||
              all == (std::vector<std::string>{"notes", "mcp_srv"}))
      << "pdf stays exactly when a Python interpreter is found";
  RunKind flow = RunKind::of("flow");
  // Checked first, because the expectation below means something only if this kind really is
  // restricted.
  ASSERT_FALSE(flow.interactive);
  // The same files and tools as before, but the restricted run drops the static skills and keeps
  // the MCP one.
  EXPECT_EQ(names(load(catalog({}), flow, tools)), (std::vector<std::string>{"mcp_srv"}));
  // A file where the built-in directory should be adds nothing.
  fs::remove_all(static_);
  // The directory has to be removed before this write, since a file cannot be opened in its place
  // while it exists.
  write(static_, "not a directory");
  EXPECT_EQ(names(load(catalog({}))), (std::vector<std::string>{}));
}

// The embedded documents of the tools the run has, in their order; a
// restricted run has none of the tools.
TEST_F(RunSkillsTest, TheToolsEmbeddedSkills) {
  // Nothing is written to the static directory here, so the names below can come only from the
  // embedded documents.
  RunTools tools;
  tools.git_project = true;
  tools.canvas = true;
  tools.flows = true;
  EXPECT_EQ(names(load(catalog({}), RunKind{}, tools)),
            (std::vector<std::string>{"__internal_git_project", "__internal_canvas", "__internal_flows"}));
  tools.canvas = false;
  EXPECT_EQ(names(load(catalog({}), RunKind{}, tools)),
            (std::vector<std::string>{"__internal_git_project", "__internal_flows"}));
  // The flags are still set; the run kind alone empties the list.
  EXPECT_EQ(names(load(catalog({}), RunKind::of("flow"), tools)), (std::vector<std::string>{}));
}

// A skills server that answers from a table.
class TableServer final : public skills::mcp::McpSkillServer {
 public:
  std::map<std::string, std::string> files;
  // The method name is ignored, so any request is answered as a read of params["uri"]. A missing
  // uri becomes the empty string and normally ends in the error branch.
  runtime::Task<base::Result<base::Json>> request(std::string, base::Json params) override {
    auto it = files.find(params.value("uri", ""));
    if (it == files.end()) co_return base::fail("Resource not found");
    co_return base::Json{{"contents", base::Json::array({base::Json{{"uri", it->first}, {"text", it->second}}})}};
  }
};

TEST_F(RunSkillsTest, McpSkillsTheHistoryLoadedCarryTheirBodies) {
  auto server = std::make_shared<TableServer>();
  const std::string uri = "docs://x/notes/SKILL.md";
  server->files[uri] = skill_md("notes");
  auto sources = std::make_shared<skills::mcp::McpSkillSources>();
  std::set<std::string, std::less<>> taken;
  // The digest and size below are computed from the very text the server returns, so the listing
  // and the fetched body agree.
  const std::string text = server->files[uri];
  const auto listed = sources->register_server(
      "srv", "Srv", server,
      base::Json::array(
          {base::Json{{"uri", uri},
                      {"frontmatter", {{"name", "notes"}, {"description", "About notes."}}},
                      {"resources",
                       base::Json::array({base::Json{
                           {"uri", uri}, {"digest", "sha256:" + skills::sha256_hex(text)}, {"size", text.size()}}})}}}),
      taken);
  ASSERT_EQ(listed.size(), 1u);
  RunTools tools;
  tools.mcp_skills.skills = listed;
  // This skill is not named in the history, so it shows that a body is not loaded for each listed
  // skill.
  tools.mcp_skills.skills.push_back({"mcp_srv_unloaded", "u", "", "mcp://srv#docs://y/SKILL.md"});
  tools.mcp_skills.sources = sources;
  // The blanks around the name check that history rows are trimmed before they are matched.
  turn_.session.messages = {row(session::MessageRole::Skill, " " + listed[0].name + " ")};
  const RunSkills run = load(catalog({}), RunKind{}, tools);
  ASSERT_EQ(run.skills.size(), 2u);
  // The ending shows that the line feed closing the document is dropped. ends_with leaves room for
  // text placed before the body.
  EXPECT_TRUE(run.skills[0].body.ends_with("\n\nBody of notes.")) << run.skills[0].body;
  EXPECT_EQ(run.skills[1].body, "");
}

TEST_F(RunSkillsTest, CanvasTagPreloadsItsSkillOnce) {
  // The skill comes from this file, as the canvas tool itself is off in these loads.
  write(static_ / "__internal_canvas/SKILL.md", skill_md("__internal_canvas"));
  turn_.prompt = "draw <<build_artifact>>";
  RunSkills run = load(catalog({}));
  EXPECT_TRUE(run.skill_markers.contains("__internal_canvas"));
  ASSERT_EQ(turn_.session.messages.size(), 1u);
  EXPECT_EQ(turn_.session.messages[0].content, "__internal_canvas");
  // The turn still holds the marker message of the first load, and that history stops a second
  // preload.
  run = load(catalog({}));
  EXPECT_EQ(turn_.session.messages.size(), 1u) << "already marked: not preloaded again";
  fs::remove_all(static_);
  // The old marker has to go as well, or the list would not be empty whatever the load did.
  turn_.session.messages.clear();
  run = load(catalog({}));
  EXPECT_TRUE(turn_.session.messages.empty()) << "without the skill nothing is preloaded";
}

TEST_F(RunSkillsTest, PerSessionToolUsesTheWorkspaceCacheAndItsSession) {
  // The tool derives its cache directory from this variable; skills/__builtin below it is the same
  // path as builtin_.
  test_support::ScopedEnvVar root("WORKSPACE_ROOT", dir_.path().string());
  write(builtin_ / "team/seo/SKILL.md", skill_md("seo"));
  // The cache is seeded by hand. This version equals the one in the map passed below, which makes
  // the copy fresh, so no download is needed.
  write(builtin_ / "team/seo/.nivra-version", "v1");
  sandbox::Sandbox given(false, std::nullopt);
  // A root that differs from WORKSPACE_ROOT, so the checks below can tell the sandbox's directory
  // from the cache's.
  given.workspace_root = dir_.path() / "sandbox-home";
  auto tool = per_session_load_skill(test_support::fake_manager_client(manager_), nullptr, nullptr, "child-sess",
                                     "child-msg", given, {{"team/seo", "v1"}});
  EXPECT_EQ(tool.builtin_skills_dir, builtin_);
  EXPECT_EQ(tool.session_id(), "child-sess");
  EXPECT_EQ(tool.project_id(), std::nullopt);
  EXPECT_EQ(tool.sandbox.workspace_root, dir_.path() / "sandbox-home");
  agent::tools::skills::LoadSkillArgs args;
  args.name = "team/seo";
  auto body = runtime::testing::run([&] { return tool.call(args); });
  ASSERT_TRUE(body.has_value()) << body.error().display();
  // rfind with position 0 compares just the start, so text after the body is allowed.
  EXPECT_EQ(body->rfind("<skill name=\"team/seo\" version=\"v1\">\nBody of seo.\n", 0), 0u) << *body;
  EXPECT_EQ(manager_.attempts("DownloadSkill"), 0u) << "a fresh cached copy is used as it is";
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

TEST_F(RunSkillsTest, DesktopSkillsFollowTheirTools) {
  test_support::ScopedEnvVar home("HOME", dir_.path().string());
  // Optionals let the test change a variable midway: emplace destroys the old guard before it
  // builds the new one, so the old guard's restore cannot overwrite the new value.
  std::optional<test_support::ScopedEnvVar> url;
  std::optional<test_support::ScopedEnvVar> token;
  // nullopt unsets the variable, so a value in the developer's own environment cannot change the
  // result.
  url.emplace("BROWSER_MCP_URL", std::nullopt);
  token.emplace("BROWSER_MCP_TOKEN", std::nullopt);
  RunTools tools;
  tools.browser_use_enabled = true;
  tools.computer_use_enabled = true;
  tools.canvas = true;
  tools.chrome = true;
  // No browser host on this machine: no browser skill.
  EXPECT_EQ(names(load(catalog({}), RunKind{}, tools)),
            (std::vector<std::string>{"__internal_computer_use", "__internal_canvas", "__internal_chrome_use"}));
  // Once both variables are set the browser skill appears, and it takes first place rather than
  // the end of the list.
  url.emplace("BROWSER_MCP_URL", "http://127.0.0.1:9/mcp");
  token.emplace("BROWSER_MCP_TOKEN", "t");
  EXPECT_EQ(names(load(catalog({}), RunKind{}, tools)),
            (std::vector<std::string>{"__internal_browser_use", "__internal_computer_use", "__internal_canvas",
                                      "__internal_chrome_use"}));
  // The browser variables stay set, so the flag alone is enough to remove that skill.
  tools.browser_use_enabled = false;
  tools.computer_use_enabled = false;
  tools.chrome = false;
  EXPECT_EQ(names(load(catalog({}), RunKind{}, tools)), (std::vector<std::string>{"__internal_canvas"}));
}

TEST(SessionRequestsChrome, Rows) {
  using session::MessageRole;
  struct Case {
    std::vector<session::SessionMessage> rows;
    bool asks;
  };
  // Tags count in user rows only and tool names in tool-call rows only. The name must match
  // exactly, so "Chrome" and " chrome" fail; a repeated key makes the row unreadable, and an
  // unreadable row does not stop the search.
  const std::vector<Case> cases = {
      {{row(MessageRole::User, "open it in <<chrome>> please")}, true},
      {{row(MessageRole::User, "see <<chrome_tab:42>>")}, true},
      {{row(MessageRole::Assistant, "see <<chrome_tab:42>>")}, false},
      {{row(MessageRole::ToolCall, R"({"tool_name":"chrome","arguments":{"action":"list_tabs"}})")}, true},
      {{row(MessageRole::ToolCall, R"(["chrome"])")}, true},
      {{row(MessageRole::ToolCall, R"({"tool_name":"Chrome"})")}, false},
      {{row(MessageRole::ToolCall, R"({"tool_name":" chrome"})")}, false},
      {{row(MessageRole::ToolCall, R"({"tool_name":"chrome","tool_name":"chrome"})")}, false},
      {{row(MessageRole::ToolCall, "not json"), row(MessageRole::ToolCall, R"({"tool_name":"chrome"})")}, true},
      {{row(MessageRole::ToolResult, R"({"tool_name":"chrome"})")}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The failure text shows the last row. The check for empty is needed because back() on an
    // empty vector is undefined.
    EXPECT_EQ(session_requests_chrome(c.rows), c.asks) << (c.rows.empty() ? "" : c.rows.back().content);
  }
}

}  // namespace
}  // namespace runner
