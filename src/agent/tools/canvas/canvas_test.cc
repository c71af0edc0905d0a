// The canvas tool against the in-process test manager (get, list, probe,
// create, update, a conflict, the checkout kept current after an update) and
// the scratch checkout on a real directory: links planted in the draft or
// above it refused, oversized sources reported as oversized.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tools/canvas/canvas.h"
#include "agent/tools/canvas/canvas_workspace.h"
#include "agent/tools/frame/gate.h"
#include "base/json.h"
#include "base/utf8.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/gated_tool_call.h"
#include "tests/support/temp_dir.h"

namespace agent::tools::canvas {
namespace {

namespace fs = std::filesystem;
namespace ws = canvas_workspace;
using test_support::Reply;

using test_support::call_tool;
using test_support::Outcome;

// Parent directories are created as needed. The temporary stream closes at the end of the
// statement, so the file is complete when this returns.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stored canvas with two files, one in a subdirectory. The manifest has a space after its colon,
// so the tests can see where it is written again in compact form.
proto::CanvasDetail detail(int32_t version) {
  proto::CanvasDetail d;
  d.set_canvas_id("cv-1");
  d.set_name("Deals");
  d.set_description("Open deals");
  d.set_version(version);
  d.set_entry("App.tsx");
  d.set_files_json(R"({"App.tsx":"export default 1","lib/x.ts":"x"})");
  d.set_manifest_json(R"({"actions": {}})");
  d.set_visibility("project");
  return d;
}

// Reply for an accepted save. It has no warnings and no consent change, so the rendered text
// contains only the fixed lines.
proto::CanvasToolResult saved(int32_t version) {
  proto::CanvasToolResult r;
  r.set_saved(true);
  r.set_canvas_id("cv-1");
  r.set_version(version);
  r.set_name("Deals");
  r.set_visibility("project");
  r.set_capabilities_summary("reads hubspot");
  return r;
}

// Runs the tool through its JSON arguments against a fake manager whose replies are queued per
// method. Each test gets a new manager and a new root directory, so drafts and recorded requests
// do not carry over.
class CanvasTest : public ::testing::Test {
 protected:
  // The caller takes ownership; env_ holds the object so that the setting lasts as long as the
  // fixture.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }
  // A get of cv-1 at `version`; the draft's relative path.
  std::string get(int32_t version) {
    // The reply is queued before the call. The padded upper-case action and padded id make every
    // use of this helper also exercise the trimming.
    manager_.push("GetCanvas", Reply::message(detail(version)));
    Outcome out = call_tool(tool_, R"({"action":" GET ","canvas_id":" cv-1 "})");
    EXPECT_FALSE(out.error) << out.text;
    const size_t at = out.text.find("source_dir: ");
    // The label is 12 characters long, so the path starts at + 12 and ends before the next
    // newline.
    return out.text.substr(at + 12, out.text.find('\n', at) - at - 12);
  }

  // Members are built in this order and destroyed in reverse, so the environment is set before the
  // client exists and restored after it is gone.
  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
  test_support::TempDir root_;
  std::shared_ptr<AgentTool> tool_ = make_canvas({root_.path(), client_, "u-1", "proj-1", "sess-1"});
};

// Pins what the model is shown: the property order, the one required field and the skill text. A
// change of wording has to be matched here.
TEST_F(CanvasTest, DescriptionSchemaAndSkill) {
  EXPECT_EQ(tool_->name(), "canvas");
  EXPECT_EQ(tool_->description().size(), 1391u);
  const base::Json schema = tool_->parameters();
  // Compared in order, since the version is meant to come last; files and delete_files must not
  // appear.
  std::vector<std::string> keys;
  for (const auto& [key, value] : schema["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "canvas_id", "name", "description", "icon", "source_dir", "entry",
                                            "manifest", "change_summary", "visibility", "provider", "tool", "arguments",
                                            "base_version"}));
  EXPECT_EQ(base::to_compact(schema["properties"]["base_version"]),
            R"({"type":"integer","minimum":1,"description":"update only: inferred from the scratch checkout. Pass )"
            R"(the version from canvas get only when you are not using source_dir."})");
  EXPECT_EQ(schema["properties"]["manifest"]["description"].get<std::string>().size(), 412u);
  EXPECT_EQ(base::to_compact(schema["required"]), R"(["action"])");
  const ::skills::Skill skill = canvas_skill();
  EXPECT_EQ(skill.name, "__internal_canvas");
  EXPECT_EQ(skill.path, "internal://canvas");
  // This counts characters, whereas the size() checks above count bytes, in which an em dash takes
  // three.
  EXPECT_EQ(base::count_scalars(skill.description), 594u);
  EXPECT_NE(skill.body.find("# Canvases (internal)"), std::string::npos);
  const std::string last_rule =
      "One canvas per purpose. Update the existing canvas instead of creating a near-duplicate.";
  const std::string body(base::trim(skill.body));
  // Compares the end of the trimmed body, which shows that the document was embedded through to
  // its last rule.
  EXPECT_EQ(body.substr(body.size() - last_rule.size()), last_rule);
}

// Each case has to be refused from its arguments alone, before the manager is contacted.
TEST_F(CanvasTest, ArgumentsAndDispatch) {
  struct Case {
    std::string arguments;
    std::string text;
  };
  // The cases cover both the argument parser and the tool's own checks. 2147483648 is one more
  // than a 32-bit signed integer holds, and " ./ " normalises to an empty directory.
  const std::vector<Case> cases = {
      {R"({"action":"delete"})", R"(invalid action "delete": use create, update, get, list, or probe)"},
      {R"({"action":"get"})", "canvas(action=get): canvas_id is required"},
      {R"({"action":"get","artifact_id":"  "})", "canvas(action=get): canvas_id is required"},
      {R"({"action":"get","canvas_id":"a","artifact_id":"b"})", "duplicate field"},
      {R"({"action":1})", "invalid type"},
      {R"({"action":"update","base_version":2147483648})", "invalid"},
      {R"({"action":"create","canvas_id":"cv-1"})",
       "canvas(action=create): do not pass canvas_id — use action=update to change an existing canvas"},
      {R"({"action":"update","canvas_id":"  "})", "canvas(action=update): canvas_id is required"},
      {R"({"action":"create","files":{}})", "pass source_dir only."},
      {R"({"action":"create","delete_files":["a"]})", "pass source_dir only."},
      {R"({"action":"create","source_dir":" ./ "})", "canvas: source_dir is required."},
      {R"({"action":"create","source_dir":"src"})", "source_dir must be inside .nivra/scratch/canvas/"},
      {R"({"action":"create","source_dir":"../x"})", "canvas paths must be relative without traversal"},
      {R"({"action":"probe","provider":"MCP-1"})",
       "canvas(action=probe): provider must be mcp-<server id>. Omit it to list MCP tools."},
      {R"({"action":"probe","provider":"mcp-1"})", "canvas(action=probe): tool is required with provider"},
  };
  for (const Case& c : cases) {
    Outcome out = call_tool(tool_, c.arguments);
    EXPECT_TRUE(out.error) << c.arguments;
    // A substring match, because some cases name only the start or a part of the message.
    EXPECT_NE(out.text.find(c.text), std::string::npos) << c.arguments << " -> " << out.text;
  }
  // Confirms that none of the cases above led to a request.
  EXPECT_TRUE(manager_.requests().empty());
}

// Follows a get down to the files on disk, then checks the list output when empty, when filled and
// on failure.
TEST_F(CanvasTest, GetRestoresADraftAndListRendersLines) {
  const std::string draft = get(3);
  // rfind with position 0 is a starts-with test. It is an ASSERT because the reads below build on
  // this path.
  ASSERT_EQ(draft.rfind(".nivra/scratch/canvas/", 0), 0u) << draft;
  EXPECT_EQ(read_file(root_.path() / draft / "App.tsx"), "export default 1");
  // The record holds the manifest in compact form and the paths of both files, which are the
  // values a later update falls back on.
  EXPECT_EQ(
      read_file(root_.path() / draft / ".nivra-canvas.json"),
      R"({"canvas_id":"cv-1","version":3,"entry":"App.tsx","manifest":{"actions":{}},"paths":["App.tsx","lib/x.ts"]})");
  auto sent = manager_.requests_as<proto::GetCanvasRequest>("GetCanvas");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].canvas_id(), "cv-1");
  EXPECT_EQ(sent[0].project_id(), "proj-1");

  proto::CanvasList list;
  // The comma operator queues the reply first and then makes the call within the same expression.
  EXPECT_EQ((manager_.push("ListCanvases", Reply::message(list)), call_tool(tool_, R"({"action":"list"})").text),
            "no canvases");
  proto::CanvasSummary* s = list.add_canvases();
  s->set_canvas_id("cv-1");
  s->set_name("Deals");
  s->set_version(3);
  s->set_visibility("project");
  s->set_description("Open deals");
  manager_.push("ListCanvases", Reply::message(list));
  EXPECT_EQ(call_tool(tool_, R"({"action":"list"})").text, "cv-1 | Deals | v3 | project | Open deals");

  // ALREADY_EXISTS has no sentence of its own, so the general one is expected, and the status text
  // must not reach the model.
  manager_.push("ListCanvases", Reply::status(grpc::StatusCode::ALREADY_EXISTS, "secret detail"));
  EXPECT_EQ(call_tool(tool_, R"({"action":"list"})").text,
            "The canvas service could not complete this operation. Keep the scratch source intact; check workspace "
            "manager logs before retrying.");
}

// Checks that a refused probe never reaches the tool, then how a permitted one is sent and
// reported.
TEST_F(CanvasTest, ProbeRunsOnlyReads) {
  proto::ListMcpToolsResult tools;
  proto::McpToolInfo* read = tools.add_tools();
  read->set_name("list_issues");
  read->set_mode("read");
  read->set_provider("mcp-1");
  read->set_provider_label("Linear");
  proto::McpToolInfo* write = tools.add_tools();
  write->set_name("create_issue");
  // Capitalised on purpose: the mode must match "read" exactly, so this tool counts as a write.
  write->set_mode("Read");
  write->set_opaque(true);
  // A default reply rather than a queued one, because every probe below asks for the tool list
  // again.
  manager_.set_default("ListMCPTools", Reply::message(tools));
  // The second tool has no provider or label set, so those columns are blank, and its opaque flag
  // adds the extra column.
  EXPECT_EQ(call_tool(tool_, R"({"action":"probe"})").text,
            "provider | server | tool | mode | output\nmcp-1 | Linear | list_issues | read | probe it\n |  | "
            "create_issue | Read | probe it | pin its command in fixed_args");
  EXPECT_NE(call_tool(tool_, R"({"action":"probe","provider":"mcp-1","tool":"create_issue"})")
                .text.find("is not a known read"),
            std::string::npos);
  EXPECT_EQ(call_tool(tool_, R"({"action":"probe","provider":"mcp-1","tool":"list_issues","arguments":[1]})").text,
            "canvas(action=probe): arguments must be an object");
  // Neither the write tool nor the array arguments led to a tool call.
  EXPECT_EQ(manager_.attempts("CallMCPTool"), 0u);

  proto::CallMcpToolResult result;
  // One character over the limit of 8000, the smallest output that gets cut.
  result.set_output(std::string(8001, 'o'));
  result.set_inferred_schema(R"({"type":"object"})");
  manager_.push("CallMCPTool", Reply::message(result));
  Outcome out = call_tool(tool_, R"({"action":"probe","provider":"mcp-1","tool":"list_issues","arguments":{"a":1}})");
  EXPECT_EQ(out.text, "useAction returns this envelope as data:\n" + std::string(8000, 'o') +
                          "\u2026 (truncated)\noutput_schema (copy into the manifest action): {\"type\":\"object\"}");
  auto call = manager_.requests_as<proto::CallMcpToolRequest>("CallMCPTool").back();
  // The "mcp-" prefix has been removed from the provider key.
  EXPECT_EQ(call.server_id(), "1");
  EXPECT_EQ(call.arguments(), R"({"a":1})");
  EXPECT_TRUE(call.probe_flag_6() && call.probe_flag_7());

  // RESOURCE_EXHAUSTED is one of the codes whose message probe_error passes on, unlike the failed
  // list call, which hides it.
  manager_.push("CallMCPTool", Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED, "quota for probes used up"));
  EXPECT_EQ(call_tool(tool_, R"({"action":"probe","provider":"mcp-1","tool":"list_issues"})").text,
            "quota for probes used up");
}

// Takes one draft through an update, a second update and a refused create, and inspects the
// request sent each time.
TEST_F(CanvasTest, CreateAndUpdateFromADraft) {
  const std::string draft = get(3);
  // One fetched file is removed and a new one added, so the update has both a deletion and an
  // addition to report.
  fs::remove(root_.path() / draft / "lib" / "x.ts");
  write_file(root_.path() / draft / "components" / "Row.tsx", "row");

  manager_.push("SaveCanvas", Reply::message(saved(4)));
  Outcome out = call_tool(
      tool_, R"({"action":"update","canvas_id":"cv-1","visibility":"workspace","source_dir":" ./)" + draft + R"(/ "})");
  ASSERT_FALSE(out.error) << out.text;
  EXPECT_EQ(out.text,
            "saved\ncanvas_id: cv-1\nversion: 4\nname: Deals\nvisibility: project\ncapabilities:\nreads "
            "hubspot\n\nTag this canvas in your reply with <<canvas:cv-1>> so the user can open it.\n"
            "source_dir: " +
                draft);
  auto request = manager_.requests_as<proto::SaveCanvasRequest>("SaveCanvas").back();
  // Only source files are sent; the checkout record in the same directory is left out.
  EXPECT_EQ(request.files_json(), R"({"App.tsx":"export default 1","components/Row.tsx":"row"})");
  EXPECT_EQ(std::vector<std::string>(request.delete_files().begin(), request.delete_files().end()),
            std::vector<std::string>{"lib/x.ts"});
  // No base_version was passed, so 3 comes from the checkout, as do the entry and the manifest
  // below.
  EXPECT_EQ(request.base_version(), 3);
  EXPECT_EQ(request.entry(), "App.tsx");
  EXPECT_EQ(request.manifest_json(), R"({"actions":{}})");
  // The "workspace" given in the arguments is dropped on an update.
  EXPECT_EQ(request.visibility(), "");
  EXPECT_EQ(request.session_id(), "sess-1");

  // The draft now records version 4: a second update builds on it instead of
  // meeting a conflict over the version it already replaced.
  manager_.push("SaveCanvas", Reply::message(saved(5)));
  ASSERT_FALSE(call_tool(tool_, R"({"action":"update","canvas_id":"cv-1","source_dir":")" + draft + R"("})").error);
  request = manager_.requests_as<proto::SaveCanvasRequest>("SaveCanvas").back();
  EXPECT_EQ(request.base_version(), 4);
  // The file deleted by the first update is no longer in the recorded paths, so it is not reported
  // twice.
  EXPECT_EQ(request.delete_files_size(), 0);

  // A create from the same draft ignores its checkout.
  proto::CanvasToolResult refused;
  // saved is left unset, which reads as false, so this reply is rendered as a refusal.
  refused.add_errors("App.tsx: missing import");
  refused.add_errors("manifest: unknown provider");
  refused.add_warnings("large bundle");
  manager_.push("SaveCanvas", Reply::message(refused));
  // The manifest is passed as a JSON string holding an object, which has to arrive at the manager
  // as compact JSON.
  out = call_tool(tool_, R"({"action":"create","name":" Deals ","visibility":" private ","manifest":"{\"a\": 1}",)"
                         R"("source_dir":")" +
                             draft + R"("})");
  // The blank line before source_dir comes from the newline after the warning and the one save
  // puts in front of its own line.
  EXPECT_EQ(out.text,
            "Canvas NOT saved (create) — fix every problem below and call canvas again:\n- App.tsx: missing "
            "import\n- manifest: unknown provider\nwarning: large bundle\n\nsource_dir: " +
                draft);
  request = manager_.requests_as<proto::SaveCanvasRequest>("SaveCanvas").back();
  // The draft is recorded at version 4 by now, yet a create sends 0 and no deletions.
  EXPECT_EQ(request.base_version(), 0);
  EXPECT_EQ(request.delete_files_size(), 0);
  EXPECT_EQ(request.manifest_json(), R"({"a":1})");
  EXPECT_EQ(request.visibility(), "private");
  EXPECT_EQ(request.name(), "Deals");
}

// Covers the ways an update can disagree with its draft, ending with a conflict found by the
// manager and a draft without a record.
TEST_F(CanvasTest, UpdateConflictsAndCheckoutMismatches) {
  const std::string draft = get(3);
  struct Case {
    std::string arguments;
    std::string text;
  };
  // The draft belongs to cv-1 at version 3, so a different id and an explicit version 2 are both
  // refused. The last case passes the checkout check and fails on its manifest.
  const std::vector<Case> cases = {
      {R"({"action":"update","canvas_id":"cv-2","source_dir":")" + draft + R"("})",
       "scratch checkout belongs to a different canvas/version; call canvas get again"},
      {R"({"action":"update","canvas_id":"cv-1","base_version":2,"source_dir":")" + draft + R"("})",
       "scratch checkout belongs to a different canvas/version; call canvas get again"},
      {R"({"action":"update","canvas_id":"cv-1","manifest":[1],"source_dir":")" + draft + R"("})",
       R"(manifest must be an object like {"actions": {...}, "storage": {...}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(call_tool(tool_, c.arguments).text, c.text) << c.arguments;
  // No save was queued before this, as the cases above stop before the request. ABORTED is status
  // 10, the conflict sentence.
  manager_.push("SaveCanvas", Reply::status(grpc::StatusCode::ABORTED, "version 4 exists"));
  EXPECT_EQ(call_tool(tool_, R"({"action":"update","canvas_id":"cv-1","source_dir":")" + draft + R"("})").text,
            "The canvas changed since checkout. Call canvas get again and reapply your edits.");
  // Without the record the tool cannot tell which version the files came from, so it refuses the
  // update.
  fs::remove(root_.path() / draft / ".nivra-canvas.json");
  EXPECT_EQ(call_tool(tool_, R"({"action":"update","canvas_id":"cv-1","source_dir":")" + draft + R"("})").text,
            "canvas update: call canvas get and edit the returned scratch directory first");
}

// Calls the workspace functions directly, without a tool or a manager. The second directory stands
// for a place outside the root that must be neither read nor written through a link.
class CheckoutTest : public ::testing::Test {
 protected:
  fs::path draft(const std::string& name = "d1") {
    fs::path d = root_.path() / ".nivra" / "scratch" / "canvas" / name;
    fs::create_directories(d);
    return d;
  }
  // Returns "ok" on success, so a snapshot that should have failed shows up as a plain text
  // mismatch.
  std::string snapshot_error(const std::string& source_dir = ".nivra/scratch/canvas/d1") {
    auto s = ws::snapshot(root_.path(), source_dir);
    return s ? std::string("ok") : s.error().payload();
  }
  test_support::TempDir root_;
  test_support::TempDir outside_;
};

// Plants each kind of forbidden entry in a fresh draft, then replaces the draft or a directory
// above it with a link.
TEST_F(CheckoutTest, LinksInOrAboveTheDraftAreRefused) {
  write_file(outside_.path() / "secret.ts", "the secret");
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> plant;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"file link", [&](const fs::path& d) { fs::create_symlink(outside_.path() / "secret.ts", d / "App.ts"); },
       "canvas source must not contain symlinks"},
      {"directory link", [&](const fs::path& d) { fs::create_directory_symlink(outside_.path(), d / "lib"); },
       "canvas source must not contain symlinks"},
      {"checkout link",
       [&](const fs::path& d) { fs::create_symlink(outside_.path() / "secret.ts", d / ".nivra-canvas.json"); },
       "canvas source must not contain symlinks"},
      {"fifo", [&](const fs::path& d) { ::mkfifo((d / "pipe.ts").c_str(), 0600); },
       "canvas source must contain regular files"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_.path() / ".nivra");
    const fs::path d = draft();
    // An ordinary file is always present, so the refusal comes from the planted entry and not from
    // an empty draft.
    write_file(d / "index.tsx", "x");
    c.plant(d);
    EXPECT_EQ(snapshot_error(), c.text) << c.label;
  }
  // The draft itself, or a directory above it, swapped for a link.
  fs::remove_all(root_.path() / ".nivra");
  // The parents are real directories here; only the last component, d1, is a link.
  fs::create_directories(root_.path() / ".nivra" / "scratch" / "canvas");
  fs::create_directory_symlink(outside_.path(), root_.path() / ".nivra" / "scratch" / "canvas" / "d1");
  // The link target holds a file like the one in the cases above, so the expected text can only
  // come from noticing the link.
  write_file(outside_.path() / "index.tsx", "x");
  EXPECT_EQ(snapshot_error(), "canvas scratch directory must not contain symlinks");
  fs::remove_all(root_.path() / ".nivra");
  fs::create_directories(root_.path() / ".nivra");
  // Now the link sits two levels above the draft, so checking the last component alone would not
  // find it.
  fs::create_directory_symlink(outside_.path(), root_.path() / ".nivra" / "scratch");
  EXPECT_EQ(snapshot_error(), "canvas scratch directory must not contain symlinks");
  ws::Checkout checkout;
  // Restoring has to refuse the same link, since it would otherwise create its directories on the
  // other side.
  auto restored = ws::restore(root_.path(), {{"App.tsx", "x"}}, &checkout);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().payload(), "canvas scratch directory must not contain symlinks");
  // Looks beyond the error text: no canvas directory was made through the link.
  EXPECT_FALSE(fs::exists(outside_.path() / "canvas"));
}

// The first part shows that bad input is refused before the disk is touched, the second that a
// failure halfway through leaves no draft.
TEST_F(CheckoutTest, RestoreChecksEverythingFirstAndCleansUpAfterAFailure) {
  struct Case {
    ws::FileMap files;
    std::string text;
  };
  // The path cases include ./x.ts, which stays inside the draft but is refused all the same, and
  // the record's own name, which a source file must not take. The last file is one byte over
  // kMaxBytes.
  const std::vector<Case> cases = {
      {{{"../x.ts", "x"}}, "canvas paths must be relative without traversal"},
      {{{"./x.ts", "x"}}, "canvas paths must be relative without traversal"},
      {{{"/x.ts", "x"}}, "canvas paths must be relative without traversal"},
      {{{"a\\b.ts", "x"}}, "canvas paths must be relative without traversal"},
      {{{".nivra-canvas.json", "x"}}, "reserved canvas metadata path"},
      {{{"a.ts", std::string(ws::kMaxBytes + 1, 'x')}}, "canvas source exceeds size limits"},
  };
  for (const Case& c : cases) {
    auto restored = ws::restore(root_.path(), c.files, nullptr);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().payload(), c.text);
  }
  // Not even the top scratch directory was created by the refused calls.
  EXPECT_FALSE(fs::exists(root_.path() / ".nivra"));
  // A file and a directory of one name: the write fails and the draft goes.
  auto clash = ws::restore(root_.path(), {{"a", "x"}, {"a/b.ts", "y"}}, nullptr);
  ASSERT_FALSE(clash);
  // Only the prefix is compared, because the rest of the message depends on the file system error.
  EXPECT_EQ(clash.error().payload().rfind("canvas scratch: ", 0), 0u);
  // The parent directory may stay, but the half-written draft has to be gone.
  EXPECT_TRUE(fs::is_empty(root_.path() / ".nivra" / "scratch" / "canvas"));
}

TEST_F(CheckoutTest, AnOversizedSourceIsReportedAsOversized) {
  // The 512 KiB cut falls inside a two-byte character: still oversized.
  const fs::path d = draft();
  // kMaxBytes - 1 plus a two-byte character makes kMaxBytes + 1, so the limit falls between those
  // two bytes.
  std::string text(ws::kMaxBytes - 1, 'a');
  text += "\xC3\xA9";
  write_file(d / "big.ts", text);
  EXPECT_EQ(snapshot_error(), "canvas source exceeds 40 files or 512 KiB");
  fs::remove(d / "big.ts");
  // C3 announces a two-byte character but "(" is no continuation byte, so this small file fails
  // for its encoding and not its size.
  write_file(d / "bad.ts", "\xC3(");
  EXPECT_EQ(snapshot_error().rfind("canvas scratch: ", 0), 0u);
  fs::remove(d / "bad.ts");
  // The extension check is case-sensitive: the same name with .tsx is used elsewhere as a valid
  // source file.
  write_file(d / "App.TSX", "x");
  EXPECT_EQ(snapshot_error(), "unsupported canvas source file: App.TSX");
}

// Checks the exact encoding, the way back, and which deviations the decoder accepts or refuses.
TEST_F(CheckoutTest, CheckoutRecordsRoundTripAndStrictly) {
  // The manifest keys and the paths are deliberately out of alphabetical order, which shows that
  // encoding keeps the order given. The negative version shows that no range is applied at this
  // level.
  ws::Checkout c{"cv", -2, "App.tsx", base::Json::parse(R"({"b":1,"a":2})"), {"b.ts", "a.ts"}};
  EXPECT_EQ(ws::encode_checkout(c),
            R"({"canvas_id":"cv","version":-2,"entry":"App.tsx","manifest":{"b":1,"a":2},"paths":["b.ts","a.ts"]})");
  auto back = ws::decode_checkout(ws::encode_checkout(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->paths, c.paths);
  EXPECT_EQ(back->version, -2);
  // A record may also be an array with the values in field order.
  EXPECT_TRUE(ws::decode_checkout(R"(["cv",1,"e",null,[]])"));
  // An unknown key is ignored, and the manifest may be any JSON value, here a number.
  EXPECT_TRUE(ws::decode_checkout(R"({"canvas_id":"cv","version":1,"entry":"e","manifest":1,"paths":[],"x":0})"));
  // In turn: the version left out, the version given as a string, and canvas_id given twice.
  for (const char* bad : {R"({"canvas_id":"cv","entry":"e","manifest":1,"paths":[]})",
                          R"({"canvas_id":"cv","version":"1","entry":"e","manifest":1,"paths":[]})",
                          R"({"canvas_id":"cv","canvas_id":"x","version":1,"entry":"e","manifest":1,"paths":[]})"}) {
    EXPECT_FALSE(ws::decode_checkout(bad)) << bad;
  }
}

}  // namespace
}  // namespace agent::tools::canvas
