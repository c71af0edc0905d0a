/*
 * Runs the load_skill and search_skills tools through the gate and compares the text and error
 * flag the model would get. Each fixture builds its world in a temporary directory: a skill tree
 * with awkward files and a fake manager for loading, a JSONL index for searching. Tests pass raw
 * JSON argument strings, so parsing, validation and rendering are exercised together. Replies from
 * the fake manager have to be queued before the call that uses them. Expected strings are mostly
 * written out in full, so a change of wording in a tool shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/tools/frame/gate.h"
#include "agent/tools/skills/load_skill.h"
#include "agent/tools/skills/search_skills.h"
#include "base/ident.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "skills/digest.h"
#include "skills/skill_env.h"
#include "skills/zip_test_support.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace agent::tools::skills {
namespace {

namespace fs = std::filesystem;
namespace sk = ::skills;
using test_support::FakeWorkspaceManager;
using test_support::Reply;

// Text and error flag are compared together, so an expectation fails when the wording is right but
// the call succeeded where it should have failed, or the reverse.
struct Outcome {
  std::string text;
  bool error = false;
  bool operator==(const Outcome&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints `ok: ...` or `error: ...` in a
// failed comparison instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << (o.error ? "error: " : "ok: ") << o.text; }

Outcome ok(std::string text) { return {std::move(text), false}; }
Outcome fails(std::string text) { return {std::move(text), true}; }

// One call through the gate, as the agent loop makes it.
Outcome call(const std::shared_ptr<AgentTool>& tool, const std::string& arguments) {
  // A default ToolGate, and a fresh Gated for each call: what carries over between two calls of a
  // test lives in the tool or the fixture, not here.
  Gated gated(tool, ToolGate());
  llm::ToolOutput out = runtime::testing::run([&]() { return gated.call(arguments, {"call_1"}); });
  return {out.joined_text(), out.is_error};
}

// The call, then the loop kept turning until the fake saw `method` once:
// the marker is stored by a task the call leaves running.
Outcome call_then_await(const std::shared_ptr<AgentTool>& tool, const std::string& arguments,
                        const FakeWorkspaceManager& fake, std::string_view method) {
  Gated gated(tool, ToolGate());
  auto body = [&]() -> runtime::Task<llm::ToolOutput> {
    llm::ToolCallContext context;  // named: a braced temporary in a coroutine miscompiles on g++ 12
    context.call_id = "call_1";
    llm::ToolOutput out = co_await gated.call(arguments, context);
    // Sleeping gives the loop back so the task left running can reach the fake. The wait is
    // bounded at 1000 rounds of 10 ms, about 10 seconds; after that the call's output is returned
    // anyway and the caller's count of attempts has to report the miss.
    for (int i = 0; i < 1000 && fake.attempts(method) == 0; ++i)
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    co_return out;
  };
  // `body` is a named lambda because its coroutine reads the captures through the closure object,
  // which has to stay alive until run() returns.
  llm::ToolOutput out = runtime::testing::run(body);
  return {out.joined_text(), out.is_error};
}

// Binary mode keeps `\r\n` and the non-UTF-8 bytes exactly as given. The stream is a temporary, so
// the file is flushed and closed before the function returns and a tool can read it at once.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The description is derived from the name: `pdf` gives `description: About pdf.`. The body
// follows the closing `---` line unchanged, so leading blanks in it reach the parser.
std::string skill_md(std::string_view name, std::string_view body) {
  return "---\nname: " + std::string(name) + "\ndescription: About " + std::string(name) + ".\n---\n" +
         std::string(body);
}

// The result includes its own quotes and escapes, so tests splice it straight after `"name":`.
std::string json_text(std::string_view s) { return base::Json(std::string(s)).dump(); }

class LoadSkillTest : public ::testing::Test {
 protected:
  LoadSkillTest() {
    env_.emplace("SECURE", "0");
    write(skills_dir_ / "pdf/SKILL.md", skill_md("pdf", "\n  Read PDFs.  \n"));
    // Mixed line endings on purpose: the read cases expect plain `\n` between lines and no newline
    // after `line4`.
    write(skills_dir_ / "pdf/references/a.md", "line1\r\nline2\nline3\nline4\n");
    // Writes to both streams and exits with 2, so one run shows how output and exit code are
    // joined. The file is created without an execute bit, so the tool cannot depend on one.
    write(skills_dir_ / "pdf/scripts/run.sh", "printf out; printf err >&2; exit 2\n");
    write(skills_dir_ / "pdf/notes/a.md", "a note");
    // 0xFF can never occur in UTF-8, so this file has to be refused as text; its length is the `2
    // bytes` of the expected message.
    write(skills_dir_ / "pdf/binary.bin", "\xFF\xFE");
    write(outside_ / "secret.txt", "secret");
    // A link that sits inside the skill but points out of it. The listing still names it, while
    // reading it has to fail.
    fs::create_symlink(outside_ / "secret.txt", skills_dir_ / "pdf/references/leak.md");
    // The bodies are given here as already parsed, blanks included, so the trimming seen in the
    // output is the tool's work. The order matters too: the unknown-skill message names the skills
    // in this order.
    skills_ = std::make_shared<const std::vector<sk::Skill>>(std::vector<sk::Skill>{
        {"pdf", "About pdf.", "\n  Read PDFs.  \n", (skills_dir_ / "pdf/SKILL.md").string()},
        {"__internal_canvas", "Canvas.", "Draw things.", "internal://canvas"},
        {"docs", "Docs.", "Docs body.", (skills_dir_ / "docs/SKILL.md").string()},
    });
  }

  // Every tool made here shares `loaded_` and `manager_`, so a name loaded through one counts as
  // loaded for the next in the same test. `versions` maps the catalog slugs of the run to their
  // versions; a slug missing from it is answered as unknown.
  std::shared_ptr<LoadSkillTool> persisting(std::map<std::string, std::string> versions = {}) {
    auto tool = std::make_shared<LoadSkillTool>(LoadSkillTool::with_persistence(
        skills_, loaded_, test_support::fake_manager_client(manager_), "sess-1", "asst-1"));
    tool->builtin_skills_dir = builtin_;
    tool->with_catalog_versions(std::move(versions));
    return tool;
  }

  std::optional<test_support::ScopedEnvVar> env_;
  // Declared ahead of the paths below because members are initialised in declaration order and
  // each of those paths is built from this one.
  test_support::TempDir dir_{"/var/tmp"};
  fs::path skills_dir_ = dir_.path() / "skills";
  fs::path builtin_ = dir_.path() / "builtin";
  fs::path outside_ = dir_.path() / "outside";
  // Anything that looks up NIVRA_HOME during a test lands inside the test's own directory.
  test_support::ScopedEnvVar nivra_home_{"NIVRA_HOME", (dir_.path() / "home").string()};
  SkillList skills_;
  std::shared_ptr<LoadedSkills> loaded_ = std::make_shared<LoadedSkills>();
  FakeWorkspaceManager manager_;
};

// Follows one name through a first load, two repeats and a load of a name marked from outside. The
// set of loaded names decides between body and refusal, and the stored marker records the load.
TEST_F(LoadSkillTest, BodyOncePerSessionWithAMarker) {
  auto tool = persisting();
  const std::string dir = (skills_dir_ / "pdf").string();
  // The padded name has to be trimmed before lookup: output, marker and loaded set all show `pdf`.
  // The waiting variant is needed because the marker may arrive after the answer.
  const Outcome first = call_then_await(tool, R"({"name":"  pdf  "})", manager_, "CreateAssistantMessage");
  // The body loses its outer blanks, SKILL.md is left out of the resource list, and the files come
  // sorted by path, whatever order the directory yields them in.
  EXPECT_EQ(first,
            ok("<skill name=\"pdf\">\nRead PDFs.\n\nSkill directory: " + dir +
               "\nRelative paths are relative to this directory. Use load_skill path=\xE2\x80\xA6 to read "
               "files.\nDo not use read/bash on this directory.\n\n<skill_resources>\n  <file>binary.bin</file>\n"
               "  <file>notes/a.md</file>\n  <file>references/a.md</file>\n  <file>references/leak.md</file>\n"
               "  <file>scripts/run.sh</file>\n</skill_resources>\n</skill>"));
  ASSERT_EQ(manager_.attempts("CreateAssistantMessage"), 1u);
  // The marker is a message with role `skill`, whose content is the bare name and whose parent is
  // the assistant message given to with_persistence.
  const auto marker = manager_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")[0];
  EXPECT_EQ(marker.session_id(), "sess-1");
  EXPECT_EQ(marker.content(), "pdf");
  EXPECT_EQ(marker.parent_message_id(), "asst-1");
  EXPECT_EQ(marker.role(), "skill");
  const std::string again =
      "Skill `pdf` is already loaded in this session (the body in history may be truncated). Use load_skill with "
      "path= to read a specific resource; do not reload the full body.";
  // An empty or blank path counts as no path, so both calls are body loads and get the reminder.
  // That reminder is a normal result, not an error.
  EXPECT_EQ(call(tool, R"({"name":"pdf","path":"   "})"), ok(again));
  EXPECT_EQ(call(tool, R"({"name":"pdf","path":""})"), ok(again));
  // A refused reload must not store a second marker.
  EXPECT_EQ(manager_.attempts("CreateAssistantMessage"), 1u);
  EXPECT_TRUE(loaded_->contains("pdf"));
  // A name the runner handed in as loaded is refused a body load too.
  loaded_->insert("docs");
  EXPECT_EQ(call(tool, R"({"name":"docs"})").text.rfind("Skill `docs` is already loaded", 0), 0u);
}

// Covers how a name is sorted into platform, internal, catalog or unknown, and the message of each
// dead end. This tool is built without persistence, so it has no manager to download from.
TEST_F(LoadSkillTest, NamesAndKinds) {
  auto tool = std::make_shared<LoadSkillTool>(skills_);
  const std::string unknown_tail =
      " For workspace catalog playbooks, use search_skills then load_skill with the returned slug.";
  EXPECT_EQ(call(tool, R"({"name":"   "})"), fails("skill name is required"));
  EXPECT_EQ(call(tool, R"({"name":"nope"})"),
            fails("unknown skill `nope`. Platform skills: pdf, __internal_canvas, docs." + unknown_tail));
  // The only skill here has a slash in its name and is not offered as a platform skill, so the
  // `Platform skills:` sentence disappears instead of being printed with an empty list.
  auto bare = std::make_shared<LoadSkillTool>(
      std::make_shared<const std::vector<sk::Skill>>(std::vector<sk::Skill>{{"a/b", "c", "", ""}}));
  EXPECT_EQ(call(bare, R"({"name":"nope"})"), fails("unknown skill `nope`." + unknown_tail));
  // Without a directory on disk the body comes alone, with neither the directory hint nor a
  // resource list.
  EXPECT_EQ(call(tool, R"({"name":"__internal_canvas"})"),
            ok("<skill name=\"__internal_canvas\">\nDraw things.\n</skill>"));
  EXPECT_EQ(call(tool, R"({"name":"__internal_canvas","path":"a.md"})"),
            fails("skill `__internal_canvas` has no on-disk resource tree (path/scripts not supported)"));
  // An unlisted name with a slash is taken as a catalog slug. The next three calls remove one
  // obstacle at a time: no cache directory configured, then a directory without the skill and no
  // manager, then a cached copy that loads.
  EXPECT_EQ(call(tool, R"({"name":"marketing/seo"})"),
            fails("catalog skills require builtin_skills_dir (internal configuration error)"));
  tool->builtin_skills_dir = builtin_;
  EXPECT_EQ(call(tool, R"({"name":"marketing/seo"})"),
            fails("catalog skill `marketing/seo` is not cached and no workspace manager is available"));
  // The front matter says `seo`, yet the opening tag must carry the slug the model asked for,
  // `marketing/seo`.
  write(builtin_ / "marketing/seo/SKILL.md", skill_md("seo", "Audit."));
  EXPECT_EQ(call(tool, R"({"name":"marketing/seo"})").text.rfind("<skill name=\"marketing/seo\">\nAudit.\n", 0), 0u);
}

// Table of reads with a path. Only a path under scripts/ together with `args` runs anything; every
// other combination here reads the file or fails.
TEST_F(LoadSkillTest, ReadsFilesBeneathTheSkill) {
  auto tool = std::make_shared<LoadSkillTool>(skills_);
  const std::string invalid = "`: must be relative with no `..` or absolute segments";
  struct Case {
    std::string arguments;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {R"({"name":"pdf","path":"./references/a.md"})", ok("line1\nline2\nline3\nline4")},
      {R"({"name":"pdf","path":"references/a.md","offset":2,"limit":2})", ok("line2\nline3")},
      {R"({"name":"pdf","path":"references/a.md","offset":-4,"limit":0})", ok("line1\nline2\nline3\nline4")},
      {R"({"name":"pdf","path":"references/a.md","offset":9})", ok("")},
      {R"({"name":"pdf","path":"references/../x.md"})", fails("invalid skill path `references/../x.md" + invalid)},
      {R"({"name":"pdf","path":"/etc/passwd"})", fails("invalid skill path `/etc/passwd" + invalid)},
      {R"({"name":"pdf","path":"references/leak.md"})", fails("skill path escapes skill directory")},
      {R"({"name":"pdf","path":"references"})", fails("skill path `references` is not a file")},
      {R"({"name":"pdf","path":"binary.bin"})",
       fails("skill file `binary.bin` is not UTF-8 (2 bytes). Use scripts/ to process binary files, or copy the asset "
             "into the worktree.")},
      {R"({"name":"pdf","path":"notes/a.md","args":["x"]})", ok("a note")},
      {R"({"name":"pdf","path":"scripts/run.sh"})", ok("printf out; printf err >&2; exit 2")},
      {R"({"name":"docs","path":"a.md"})", fails("skill root unreadable: No such file or directory (os error 2)")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(tool, c.arguments), c.outcome) << c.arguments;
  // Only the start is compared, which leaves the reason after the colon free to vary.
  const Outcome missing = call(tool, R"({"name":"pdf","path":"references/none.md"})");
  EXPECT_EQ(missing.text.rfind("skill file `references/none.md` not found: ", 0), 0u) << missing;
}

TEST_F(LoadSkillTest, RunsScriptsAndSetUp) {
  // Being installed is not enough: bwrap may be present and still unable to set up a sandbox here,
  // so the probe runs a trivial command in one.
  if (std::system("bwrap --ro-bind / / true >/dev/null 2>&1") != 0) {
    return test_support::skip_without("bwrap", "`bwrap --ro-bind / / true` fails here");
  }
  // The notes are reset through a free function, so they are not part of the fixture and could
  // carry over from an earlier test in the same process.
  sk::testing::reset_setup_notes();
  auto tool = std::make_shared<LoadSkillTool>(skills_);
  // An empty `args` list is what turns the read into a run. Standard output comes before standard
  // error, and exit code 2 is reported in the text while the call itself still counts as a
  // success.
  EXPECT_EQ(call(tool, R"({"name":"pdf","path":"scripts/run.sh","args":[]})"), ok("out\nerr\nExit code: 2"));
  EXPECT_EQ(call(tool, R"({"name":"pdf","path":"scripts/none.sh","args":[]})"),
            fails("skill script `scripts/none.sh` not found"));
  // Added only now, so the `ready` in the next answer must come from the body load itself: loading
  // runs the install script and appends its output as the last block.
  write(skills_dir_ / "pdf/scripts/install.py", "print('ready')\n");
  const Outcome body = call(tool, R"({"name":"pdf"})");
  EXPECT_TRUE(body.text.ends_with("</skill_resources>\n\n<skill_environment>\nready\n</skill_environment>\n</skill>"))
      << body;
}

// Takes a catalog skill from download through cache to script run, then checks two slugs that must
// fail: one outside the run's catalog and one the manager no longer has.
TEST_F(LoadSkillTest, CatalogSkillsThroughTheManager) {
  proto::DownloadSkillResponse answer;
  // The script is packed with mode 0644, so running it further down must work without an execute
  // bit.
  answer.set_zip(sk::testing::libzip_archive(
      {{"SKILL.md", skill_md("seo", "Audit the site.")}, {"scripts/check.sh", "echo checked $1", 0644}}));
  answer.set_version("v3");
  // A single reply is queued for the slug. The later script call has to use the copy unpacked
  // under `builtin_`.
  manager_.push("DownloadSkill", Reply::message(answer));
  auto tool = persisting({{"marketing/seo", "v3"}});
  const Outcome body = call(tool, R"({"name":"marketing/seo"})");
  // The version shown in the tag is the `v3` of the catalog and the download, and the directory
  // named is the cache, not the fixture's skill tree.
  EXPECT_EQ(body.text.rfind("<skill name=\"marketing/seo\" version=\"v3\">\nAudit the site.\n\nSkill directory: " +
                                (builtin_ / "marketing/seo").string() + "\n",
                            0),
            0u)
      << body;
  EXPECT_TRUE(body.text.ends_with("<skill_resources>\n  <file>scripts/check.sh</file>\n</skill_resources>\n</skill>"));
  EXPECT_EQ(call(tool, R"({"name":"other/skill"})").text.rfind("unknown skill `other/skill`.", 0), 0u);
  EXPECT_EQ(manager_.attempts("DownloadSkill"), 1u) << "a slug outside the run's catalog is never downloaded";
  manager_.push("DownloadSkill", Reply::status(grpc::StatusCode::NOT_FOUND, "gone"));
  // An empty version still puts the slug in the catalog, so this call gets as far as the download
  // and fails there, with the manager's error wrapped in the tool's own prefix.
  auto fresh = persisting({{"marketing/ads", ""}});
  EXPECT_EQ(call(fresh, R"({"name":"marketing/ads"})")
                .text.rfind("download skill `marketing/ads`: download skill marketing/ads: ", 0),
            0u);
  // Probed at the end, inside the test, so the download and cache checks above also run on
  // machines without a working bwrap.
  if (std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0) {
    EXPECT_EQ(call(tool, R"({"name":"marketing/seo","path":"scripts/check.sh","args":["now"]})"), ok("checked now\n"));
  } else {
    test_support::skip_without("bwrap", "`bwrap --ro-bind / / true` fails here, so the script is not run");
  }
}

// A skills server played from a table, for the MCP road of the tool.
class TableServer final : public sk::mcp::McpSkillServer {
 public:
  // Content by full URI. Requests read it live, so a test can register a listing first or let the
  // served text differ from what was listed.
  std::map<std::string, std::string> files;
  // The method name is ignored and only `uri` counts. A URI missing from the table fails the way a
  // server without that resource would.
  runtime::Task<base::Result<base::Json>> request(std::string, base::Json params) override {
    const std::string uri = params.value("uri", "");
    auto it = files.find(uri);
    if (it == files.end()) co_return base::fail("Resource not found");
    // The nesting follows the MCP answer to a resource read: a `contents` array whose entries
    // carry `uri` and `text`.
    co_return base::Json{{"contents", base::Json::array({base::Json{{"uri", uri}, {"text", it->second}}})}};
  }
};

// Registers one remote skill whose listing gives a digest and size per file, then loads its body
// and files. What the server sends has to agree with that listing, and no argument makes a remote
// script run.
TEST_F(LoadSkillTest, McpSkillsAreFetchedAndNeverRun) {
  auto server = std::make_shared<TableServer>();
  const std::string dir = "docs://guides/notes";
  server->files[dir + "/SKILL.md"] = skill_md("notes", "Take notes.");
  server->files[dir + "/scripts/run.py"] = "print('x')\nprint('y')\n";
  server->files[dir + "/bad.bin"] = "\xFF";
  base::Json resources = base::Json::array();
  // Digest and size are taken from the table itself, so these entries are honest. The map walks in
  // byte order, which puts SKILL.md first, then bad.bin, then scripts/run.py.
  for (const auto& [uri, text] : server->files) {
    resources.push_back({{"uri", uri}, {"digest", "sha256:" + sk::sha256_hex(text)}, {"size", text.size()}});
  }
  // Listed as the one byte `a` while the server sends `ab`. It is added after the loop, which
  // would otherwise have computed a matching entry, and so it comes last in the file list below.
  resources.push_back({{"uri", dir + "/liar.md"}, {"digest", "sha256:" + sk::sha256_hex("a")}, {"size", 1}});
  server->files[dir + "/liar.md"] = "ab";
  auto sources = std::make_shared<sk::mcp::McpSkillSources>();
  std::set<std::string, std::less<>> taken;
  const auto listed = sources->register_server(
      "srv", "Srv", server,
      base::Json::array({base::Json{{"uri", dir + "/SKILL.md"},
                                    {"frontmatter", {{"name", "notes"}, {"description", "About notes."}}},
                                    {"resources", resources}}}),
      taken);
  ASSERT_EQ(listed.size(), 1u);
  auto tool = std::make_shared<LoadSkillTool>(skills_);
  tool->mcp_skills = sources;
  // Registration builds the callable name from server and URI, so the test takes it from the
  // result instead of the `notes` in the front matter.
  const std::string name = listed[0].name;
  const Outcome body = call(tool, "{\"name\":" + json_text(name) + "}");
  // The supporting files keep the order of the listing, SKILL.md is left out, and a note about the
  // source server stands ahead of the body.
  EXPECT_EQ(body, ok("<skill name=\"" + name + "\">\n" + sk::mcp::source_note("Srv") +
                     "\nSupporting files (read with load_skill name=`" + name +
                     "` path=<file>; scripts are read-only and cannot be run): bad.bin, scripts/run.py, liar.md\n\n"
                     "Take notes.\n</skill>"));
  EXPECT_EQ(call(tool, "{\"name\":" + json_text(name) + ",\"path\":\"scripts/run.py\",\"offset\":2}"),
            ok("print('y')"));
  // Even an empty `args` list asks for a run, and is refused rather than quietly turned into a
  // read.
  EXPECT_EQ(call(tool, "{\"name\":" + json_text(name) + ",\"path\":\"scripts/run.py\",\"args\":[]}"),
            fails("scripts from MCP skill `" + name + "` cannot be run; read the file without args instead"));
  EXPECT_EQ(call(tool, "{\"name\":" + json_text(name) + ",\"path\":\"missing.md\"}"),
            fails("`missing.md` is not a file of skill `" + name + "`"));
  // The listing for this file is correct, so it passes the size and digest checks and is stopped
  // by the text check.
  EXPECT_EQ(call(tool, "{\"name\":" + json_text(name) + ",\"path\":\"bad.bin\"}"),
            fails("skill file `bad.bin` is not UTF-8"));
  EXPECT_EQ(call(tool, "{\"name\":" + json_text(name) + ",\"path\":\"liar.md\"}"),
            fails("`" + dir + "/liar.md` is 2 bytes but the listing says 1; not loaded"));
}

// A name with characters beyond ASCII gets one "_" per character, as the
// server key does, so the name the prompt shows is the name that loads.
TEST_F(LoadSkillTest, McpSkillNamesTakeOneUnderscorePerCharacter) {
  struct Case {
    std::string dir;
    std::string front_name;
    std::string name;
  };
  // `caf\xC3\xA9` ends in one two-byte character and so in one underscore. In the second case the
  // four underscores before `a` are the joint after `Docs`, two three-byte characters and the
  // slash. In the third, the slash, a four-byte character and the hyphen give the three before
  // `log`.
  const std::vector<Case> cases = {
      {"docs://g/caf\xC3\xA9", "caf\xC3\xA9", "mcp_Team_Docs_g_caf_"},
      {"docs://\xE6\x97\xA5\xE6\x9C\xAC/a", "a", "mcp_Team_Docs____a"},
      {"docs://x/\xF0\x9F\x93\x9D-log", "\xF0\x9F\x93\x9D-log", "mcp_Team_Docs_x___log"},
  };
  for (const Case& c : cases) {
    auto server = std::make_shared<TableServer>();
    const std::string md = skill_md(c.front_name, "Body of " + c.name + ".");
    server->files[c.dir + "/SKILL.md"] = md;
    auto sources = std::make_shared<sk::mcp::McpSkillSources>();
    std::set<std::string, std::less<>> taken;
    const base::Json resources = base::Json::array(
        {{{"uri", c.dir + "/SKILL.md"}, {"digest", "sha256:" + sk::sha256_hex(md)}, {"size", md.size()}}});
    // The key passed first is sanitised and becomes the `Team_Docs` of the expected names; the
    // second argument keeps the readable form with its space.
    const auto listed = sources->register_server(
        base::sanitize_ident("Team Docs"), "Team Docs", server,
        base::Json::array(
            {base::Json{{"uri", c.dir + "/SKILL.md"},
                        {"frontmatter", {{"name", c.front_name}, {"description", "About " + c.front_name + "."}}},
                        {"resources", resources}}}),
        taken);
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(listed[0].name, c.name);
    auto tool = std::make_shared<LoadSkillTool>(skills_);
    tool->mcp_skills = sources;
    // Loads by the expected name instead of the listed one, which proves that the name shown can
    // be handed back.
    const Outcome body = call(tool, "{\"name\":" + json_text(c.name) + "}");
    EXPECT_FALSE(body.error) << body.text;
    EXPECT_NE(body.text.find("Body of " + c.name + "."), std::string::npos) << body.text;
  }
}

// Pins the texts sent to the model and the leniency of the argument reader: what it accepts, and
// what it turns away before the tool runs.
TEST_F(LoadSkillTest, ArgumentsAndSchema) {
  auto tool = std::make_shared<LoadSkillTool>(skills_);
  // size() counts bytes, so a non-ASCII character adds more than one. Any edit of the description
  // that changes its length has to update this number.
  EXPECT_EQ(tool->description().size(), 449u);
  EXPECT_EQ(
      base::to_compact(tool->parameters()),
      "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\",\"description\":\"Skill name from "
      "<available_skills>, or catalog slug category/name from search_skills.\"},\"path\":{\"type\":\"string\","
      "\"description\":\"Optional path relative to the skill root (references/\xE2\x80\xA6 or scripts/\xE2\x80\xA6"
      "). Omit to load the skill body. Do not pass an empty string.\"},\"offset\":{\"type\":\"integer\","
      "\"description\":\"Optional 1-based start line when reading a file. Ignored for body loads.\"},\"limit\":"
      "{\"type\":\"integer\",\"description\":\"Optional max lines when reading a file. Ignored for body loads.\"},"
      "\"args\":{\"type\":\"array\",\"items\":{\"type\":\"string\"},\"description\":\"Omit unless executing a "
      "script. When path is under scripts/, these argv values are passed to the script (empty array means no "
      "extra argv).\"}},\"required\":[\"name\"]}");
  // Arguments may also come as an array in field order: name, path, offset, limit, args. Offset 2
  // with limit 1 leaves just `line2`.
  EXPECT_EQ(call(tool, R"(["pdf","references/a.md",2,1])"), ok("line2"));
  // Null for an optional field means absent, and an unknown key is ignored.
  EXPECT_EQ(call(tool, R"({"name":"pdf","path":null,"offset":null,"extra":1})").error, false);
  // Each entry breaks one rule: not an object or array, a missing name, a wrong type, a fractional
  // integer, a non-string script argument, a repeated key, and an array with six values for five
  // fields.
  const std::vector<std::string> unreadable = {
      "null",
      R"({})",
      R"({"name":1})",
      R"({"name":"pdf","offset":1.5})",
      R"({"name":"pdf","args":"x"})",
      R"({"name":"pdf","args":[1]})",
      R"({"name":"a","name":"b"})",
      R"(["a",null,null,null,null,1])",
  };
  for (const std::string& a : unreadable) {
    const Outcome o = call(tool, a);
    EXPECT_TRUE(o.error) << a;
    EXPECT_EQ(o.text.rfind("failed to parse tool arguments: ", 0), 0u) << a << ": " << o.text;
  }
}

// Searches an index of 20 near-identical entries. That is more than the largest limit of 15, so
// the cap can be told apart from running out of matches.
class SearchSkillsTest : public ::testing::Test {
 protected:
  SearchSkillsTest() {
    std::string lines;
    // Slugs run from `seo/audit-100` to `seo/audit-119`, equal in width, so text order and numeric
    // order agree. The descriptions carry `<`, `>` and `&` to show the escaping.
    for (int i = 0; i < 20; ++i) {
      lines += "{\"path\":\"seo/audit-" + std::to_string(100 + i) + "\",\"description\":\"SEO audit <b>" +
               std::to_string(i) + "</b> & more\",\"version\":\"\"}\n";
    }
    write(index_, lines);
  }
  // Counts opening tags. `</skill>` does not contain `<skill>`, and markup in descriptions arrives
  // escaped, so each hit counts once.
  size_t hits(const std::string& arguments) {
    const Outcome o = call(tool_, arguments);
    size_t n = 0;
    for (size_t at = o.text.find("<skill>"); at != std::string::npos; at = o.text.find("<skill>", at + 1)) ++n;
    return n;
  }
  test_support::TempDir dir_;
  fs::path index_ = dir_.path() / ".nivra-catalog.jsonl";
  // Built before the constructor body writes the index. That works because the tool keeps only the
  // path and opens the file when called.
  std::shared_ptr<SearchSkillsTool> tool_ = std::make_shared<SearchSkillsTool>(index_);
};

TEST_F(SearchSkillsTest, ListsEscapedHits) {
  // The query is trimmed and echoed as typed, angle brackets included, while the description is
  // escaped. With limit 1 the first entry of the index is the one returned.
  const Outcome o = call(tool_, R"({"query":"  seo <audit>  ","limit":1})");
  EXPECT_EQ(o, ok("Workspace catalog matches for `seo <audit>`. Call `load_skill` with `name` to load instructions.\n"
                  "  <skill>\n    <name>seo/audit-100</name>\n    <description>SEO audit &lt;b&gt;0&lt;/b&gt; &amp; "
                  "more</description>\n  </skill>\n"));
  // Finding nothing is a normal answer with advice for the next step; only a blank query is an
  // error.
  EXPECT_EQ(call(tool_, R"({"query":"weather"})"),
            ok("No workspace catalog skills matched `weather`. Retry with a broader query, or use a platform tool "
               "(generate_image, websearch, run_tool) if the task does not need a playbook."));
  EXPECT_EQ(call(tool_, R"({"query":"  "})"), fails("query is required"));
  // An index file that does not exist must not make the call fail.
  auto missing = std::make_shared<SearchSkillsTool>(dir_.path() / "none.jsonl");
  EXPECT_FALSE(call(missing, R"({"query":"seo"})").error);
}

TEST_F(SearchSkillsTest, LimitsAndArguments) {
  // Missing, null, zero and negative limits all fall back to 8. A limit of 40 is cut to 15,
  // although 20 entries match.
  EXPECT_EQ(hits(R"({"query":"seo"})"), 8u);
  EXPECT_EQ(hits(R"({"query":"seo","limit":null})"), 8u);
  EXPECT_EQ(hits(R"({"query":"seo","limit":0})"), 8u);
  EXPECT_EQ(hits(R"({"query":"seo","limit":-3})"), 8u);
  EXPECT_EQ(hits(R"({"query":"seo","limit":40})"), 15u);
  EXPECT_EQ(hits(R"(["seo",2])"), 2u);
  // A fraction, a missing query, and 2^64 - 1, which does not fit the signed 64-bit `limit`: all
  // three are refused while parsing instead of being rounded or wrapped.
  for (const std::string& a : {std::string(R"({"query":"seo","limit":2.5})"), std::string(R"({})"),
                               std::string(R"({"query":"seo","limit":18446744073709551615})")}) {
    EXPECT_EQ(call(tool_, a).text.rfind("failed to parse tool arguments: ", 0), 0u) << a;
  }
  // The default 8 and maximum 15 promised to the model here are the numbers the counts above
  // measure, so they have to change together.
  EXPECT_EQ(base::to_compact(tool_->parameters()),
            "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\",\"description\":\"Natural-language "
            "topic (e.g. \\\"google ads copy\\\", \\\"seo audit\\\").\"},\"limit\":{\"type\":\"integer\","
            "\"description\":\"Max matches to return (default 8, max 15).\"}},\"required\":[\"query\"]}");
}

}  // namespace
}  // namespace agent::tools::skills
