/*
 * Lets the agent create, edit, look up and try out canvases kept by a remote manager, with scratch
 * directories holding the source in between. CanvasTool::call picks a handler by action; each
 * handler checks its arguments, sends requests through the client in c_ and turns the reply into
 * text for the model. An edit has to start with get, which restores the stored source into a
 * scratch draft together with a checkout record. save later reads that draft back, uses the record
 * for base version, entry, manifest and deletions, and rewrites the record after a successful
 * update. Disk work goes through blocking_scratch.
 */
#include "agent/tools/canvas/canvas.h"

#include <mutex>

#include "agent/tools/canvas/canvas_workspace.h"
#include "agent/tools/canvas/skill_document.h"
#include "agent/tools/frame/blocking.h"
#include "base/error.h"
#include "base/utf8.h"
#include "skills/embedded.h"
#include "telemetry/log.h"

namespace agent::tools::canvas {
namespace {

namespace ws = canvas_workspace;
// Receives the details that the model is not shown: failed service calls, and a checkout record
// that could not be rewritten after a save.
const telemetry::Logger log{"agent::tools::canvas"};

// Handed to the model through description(). Several of its rules are enforced in save, such as
// source_dir only and no update without a checkout, so wording and checks have to change together.
constexpr std::string_view kDescription =
    "Build a canvas: an interactive mini-app (dashboard, form, tracker) that reads and writes the user's connected "
    "integrations and opens in the side panel. A canvas is not a file — never substitute a standalone .html file "
    "for one, and never tag a canvas as an artifact. Always load_skill __internal_canvas before the first create "
    "in a conversation — it documents the @nivra/canvas SDK, the manifest, and the component kit. Do not pass "
    "source text to this tool. Write one file per `write` call under .nivra/scratch/canvas/<draft>/, including "
    "every imported component, then call this tool with source_dir only. create: name + icon + source_dir + "
    "manifest. Only inside a project. The scratch directory is compiled, zipped, and uploaded to private S3 with "
    "the bundle. Nothing is saved if validation or compilation fails — fix the reported errors in scratch and "
    "retry. update: canvas_id + source_dir returned by get. Edit those files first. Publishes a new S3 ZIP and "
    "bundle, including deletions, using the checkout version. get: downloads the current S3 source ZIP into a "
    "fresh scratch directory and returns source_dir + version + manifest. Call before editing. list: canvases "
    "available in this project. Canvases run as whoever opens them, using that viewer's own connections; viewers "
    "approve the manifest once, and write actions ask for confirmation. Tag the result with <<canvas:CANVAS_ID>>.";

// Describes the manifest's shape to the model. manifest_json checks only that the value is an
// object, so the keys inside it are not validated on this side.
constexpr std::string_view kManifestDescription =
    "Capabilities: {\"actions\": {\"<key>\": {\"provider\": \"<provider key>\", \"action\": \"<catalog action "
    "name>\", \"description\": \"...\", \"fixed_args\": {...}, \"output_schema\": {...}}}, \"storage\": "
    "{\"personal\": bool, \"shared\": bool}}. output_schema is for MCP tools: copy it from probe. Read/write mode "
    "comes from the integration catalog, or the MCP server, and is not yours to set. On update omit to keep the "
    "previous manifest.";

// Returned by manifest_json for a value that is neither absent, blank nor an object, for example
// [1].
constexpr std::string_view kManifestRefusal =
    "manifest must be an object like {\"actions\": {...}, \"storage\": {...}}";

ToolError msg(std::string text) { return ToolError::msg(std::move(text)); }

// The requests carry the project id as a plain string, so a context without a project sends an
// empty one.
std::string project_or_empty(const std::optional<std::string>& p) { return p ? *p : std::string(); }

// The work's own result, or "canvas scratch: ..." when the pool job failed.
template <class F, class R = std::invoke_result_t<F&>>
runtime::Task<R> blocking_scratch(F work) {
  auto job = run_blocking(std::move(work));
  auto done = co_await std::move(job);
  // R is itself an expected, so there are two layers of failure. This one covers the pool job; an
  // error from the work itself sits inside *done and is passed on unchanged below.
  if (!done) co_return R(std::unexpected(msg("canvas scratch: " + done.error().to_string())));
  co_return std::move(*done);
}

}  // namespace

const Fields<CanvasArgs>& CanvasArgs::fields() {
  using A = CanvasArgs;
  // Built on the first call and shared by later ones; the language guarantees that the
  // initialisation runs once even with concurrent callers.
  static const Fields<A> table =
      Fields<A>()
          .field("action", &A::action,
                 Prop().enumerate({"create", "update", "get", "list", "probe"}).describe("Which operation to perform."))
          .field("canvas_id", &A::canvas_id, "update / get: the canvas id returned by create.")
          .alias("artifact_id", &A::canvas_id, "canvas_id")
          .field("name", &A::name, "create (required) / update (optional rename): short canvas title.")
          .field("description", &A::description, "One sentence on what the canvas does.")
          .field("icon", &A::icon,
                 "create (pick one) / update (optional): a lucide icon name in kebab-case (e.g. \"bar-chart-3\", "
                 "\"kanban\", \"calendar\") or a single emoji. Shown next to the canvas name.")
          .field("files", &A::files, "object", Prop())
          .unshown()
          .field("source_dir", &A::source_dir,
                 "Directory under .nivra/scratch/canvas/ containing the complete source tree. Not a file path. "
                 "create: write every file here first, one write call per file. update: the directory returned by "
                 "get. The whole directory is zipped and uploaded; files you removed are removed from the published "
                 "version.")
          .field("delete_files", &A::delete_files, Prop())
          .unshown()
          .field("entry", &A::entry, "Entry file: App.tsx (default), or index.html for a simple HTML canvas.")
          .field("manifest", &A::manifest, "object", kManifestDescription)
          .field("change_summary", &A::change_summary, "update: one line describing what changed.")
          .field("visibility", &A::visibility,
                 Prop()
                     .enumerate({"private", "project", "workspace"})
                     .describe("create only. Default: project (visible to project members) inside a project, else "
                               "private."))
          .field("base_version", &A::base_version,
                 Prop().minimum(1).describe("update only: inferred from the scratch checkout. Pass the version from "
                                            "canvas get only when you are not using source_dir."))
          .field("provider", &A::provider,
                 "probe: the mcp-<server id> key. Omit to list every MCP tool with its provider key.")
          .field("tool", &A::tool, "probe: the MCP tool to run. Read tools only.")
          .field("arguments", &A::arguments, "object", "probe: the tool's arguments.")
          // The model is shown the version last, after the probe fields.
          .schema_order({"action", "canvas_id", "name", "description", "icon", "source_dir", "entry", "manifest",
                         "change_summary", "visibility", "provider", "tool", "arguments", "base_version"})
          .exact_array_length();
  return table;
}

// An absent argument and a blank one give the same empty string, so callers need only test
// empty().
std::string trimmed(const std::optional<std::string>& text) { return text ? std::string(base::trim(*text)) : ""; }

std::string normalize_source_dir(std::string_view text) {
  // The leading pairs go before the trailing slashes. With " ./ " the trimmed "./" loses its
  // prefix and ends up empty, which save rejects; in the opposite order it would shrink to "." and
  // pass as a directory. " ./a/b// " becomes "a/b".
  std::string_view t = base::trim(text);
  while (t.substr(0, 2) == "./") t.remove_prefix(2);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Limits by characters rather than bytes, so text with multi-byte characters may keep more than
// max_chars bytes.
std::string truncate_chars(std::string_view text, size_t max_chars) {
  // Text of exactly max_chars is returned whole and without the marker.
  if (base::count_scalars(text) <= max_chars) return std::string(text);
  size_t i = 0;
  size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    // Steps over one lead byte, then over the continuation bytes, whose top two bits are 10. The
    // cut at i therefore falls between characters: for C3 A9 both bytes are taken and count as
    // one.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  // The marker comes on top of the limit, so a shortened text is 13 characters longer than
  // max_chars.
  return std::string(text.substr(0, i)) + "\u2026 (truncated)";
}

// Renders a header row and one row per tool, which gives the model the provider key and tool name
// that a later probe call needs.
std::string format_mcp_tools(const std::vector<proto::McpToolInfo>& tools) {
  if (tools.empty()) {
    return "No MCP tools are reachable. A server must be remote, enabled, connected and trusted by this user.";
  }
  std::string out = "provider | server | tool | mode | output";
  for (const proto::McpToolInfo& t : tools) {
    // Each row brings its own leading newline, so the text has no trailing one. A tool with no
    // mode is shown as a write, in line with probe(), which runs a tool only when its mode is
    // exactly "read".
    out += "\n" + t.provider() + " | " + t.provider_label() + " | " + t.name() + " | " +
           (t.mode().empty() ? std::string("write (unknown)") : t.mode()) + " | " +
           (t.output_schema().empty() ? "probe it" : "declared") +
           (t.opaque() ? " | pin its command in fixed_args" : "");
  }
  return out;
}

// Renders both outcomes of a SaveCanvas call that was answered. A refusal by the manager arrives
// here as saved() false with a list of errors, while a failed call goes through service_error
// instead.
std::string format_save_result(std::string_view action, const proto::CanvasToolResult& r) {
  std::string out;
  if (r.saved()) {
    out = "saved\ncanvas_id: " + r.canvas_id() + "\nversion: " + std::to_string(r.version()) + "\nname: " + r.name() +
          "\nvisibility: " + r.visibility() + "\ncapabilities:\n" + r.capabilities_summary();
    // Added only when the manager reports a change in consent, so the model can tell the user that
    // viewers will be asked again.
    if (r.consent_changed()) {
      out += "\nconsent_changed: true — viewers will be asked to approve the new access before the canvas runs.";
    }
    for (const std::string& w : r.warnings()) out += "\nwarning: " + w;
    out += "\n\nTag this canvas in your reply with <<canvas:" + r.canvas_id() + ">> so the user can open it.";
    return out;
  }
  // Here the action is named, errors come as "- " items and warnings follow them. Every entry ends
  // with a newline, so the source_dir line that save appends is set off by a blank line when the
  // list is not empty.
  out = "Canvas NOT saved (" + std::string(action) + ") — fix every problem below and call canvas again:\n";
  for (const std::string& e : r.errors()) out += "- " + e + "\n";
  for (const std::string& w : r.warnings()) out += "warning: " + w + "\n";
  return out;
}

// Three outcomes: an empty string when no manifest was given, compact JSON for an object, and an
// error for anything else. save relies on the empty string to tell "none given" from a real
// manifest.
std::expected<std::string, ToolError> manifest_json(const std::optional<base::Json>& manifest) {
  // An explicit JSON null counts the same as an omitted manifest.
  if (!manifest || manifest->is_null()) return std::string();
  if (manifest->is_object()) return base::to_compact(*manifest);
  // An object that arrives encoded as a string is accepted too: the text {"a": 1} is parsed and
  // comes back as {"a":1}. Text such as [1] parses but is no object, so it falls through to the
  // refusal.
  if (manifest->is_string()) {
    const std::string_view text = base::trim(manifest->get_ref<const std::string&>());
    // A blank string means no manifest rather than a malformed one.
    if (text.empty()) return std::string();
    auto parsed = base::parse_strict(text);
    if (parsed && parsed->is_object()) return base::to_compact(*parsed);
  }
  return std::unexpected(msg(std::string(kManifestRefusal)));
}

ToolError service_error(std::string_view action, const base::Error& error) {
  // The error's own text goes to the log only; the model gets one of the fixed sentences below.
  log.warn("canvas operation failed", {{"action", std::string(action)}, {"error", error.display()}});
  // Used for any status without a branch of its own.
  std::string_view sentence =
      "The canvas service could not complete this operation. Keep the scratch source intact; check workspace "
      "manager logs before retrying.";
  // The numbers in these branches are gRPC status codes. For example 10 is ABORTED, which save
  // meets when the base version it sent is no longer current.
  if (base::has_status(error, 3)) {
    sentence =
        "The canvas request has invalid identifiers or fields. Check canvas_id, source_dir, and the checkout "
        "version.";
  } else if (base::has_status(error, 5)) {
    sentence = "This canvas was not found or is not available to you.";
  } else if (base::has_status(error, 7)) {
    sentence = "You do not have permission to change this canvas.";
  } else if (base::has_status(error, 9)) {
    sentence =
        "Canvas storage is not configured. Keep the scratch source and ask the workspace administrator to "
        "check storage configuration.";
  } else if (base::has_status(error, 10)) {
    sentence = "The canvas changed since checkout. Call canvas get again and reapply your edits.";
  } else if (base::has_status(error, 14)) {
    sentence =
        "Canvas storage or the workspace service is unavailable. Keep the scratch source intact and retry "
        "later.";
  }
  return msg(std::string(sentence));
}

// For these four codes the status message itself is handed to the model, without logging. This
// takes precedence over the sentences service_error has for 3, 5 and 9; other codes are logged and
// mapped there.
ToolError probe_error(const base::Error& error) {
  for (int code : {3, 5, 8, 9}) {
    if (base::has_status(error, code)) {
      // An error that carries the code but no status object falls through to service_error.
      if (auto status = error.status()) return msg(status->message);
    }
  }
  return service_error("probe", error);
}

std::string_view CanvasTool::description() const { return kDescription; }

// Create and update share save() and differ in the flag; the name passed along is used in
// messages. The call context is not used.
runtime::Task<ToolResult> CanvasTool::call(CanvasArgs args, llm::ToolCallContext) {
  // " GET " selects get. An unknown action is quoted in the error in this trimmed, lower-case
  // form.
  const std::string action = base::to_lower_ascii(base::trim(args.action));
  if (action == "get") co_return co_await get(std::move(args));
  if (action == "list") co_return co_await list();
  if (action == "probe") co_return co_await probe(std::move(args));
  if (action == "create") co_return co_await save(std::move(args), "create", false);
  if (action == "update") co_return co_await save(std::move(args), "update", true);
  co_return std::unexpected(
      msg("invalid action " + base::quoted_literal(action) + ": use create, update, get, list, or probe"));
}

// Fetches a canvas, checks its stored files and manifest, and writes them to a scratch draft. The
// whole payload is checked before any disk work starts, so a malformed one leaves no draft behind.
runtime::Task<ToolResult> CanvasTool::get(CanvasArgs args) {
  const std::string canvas_id = trimmed(args.canvas_id);
  if (canvas_id.empty()) co_return std::unexpected(msg("canvas(action=get): canvas_id is required"));
  proto::GetCanvasRequest request;
  request.set_canvas_id(canvas_id);
  request.set_user_id(c_.user_id);
  request.set_project_id(project_or_empty(c_.project_id));
  auto getting = c_.client.get_canvas(std::move(request));
  auto detail = co_await std::move(getting);
  if (!detail) co_return std::unexpected(service_error("get", detail.error()));

  ws::FileMap files;
  auto parsed_files = base::parse_strict(detail->files_json());
  // The stored source has to be one object of path to text. A single value that is not a string
  // rejects the whole canvas instead of being skipped.
  if (!parsed_files || !parsed_files->is_object()) co_return std::unexpected(msg("stored canvas source is invalid"));
  for (const auto& [path, content] : parsed_files->items()) {
    if (!content.is_string()) co_return std::unexpected(msg("stored canvas source is invalid"));
    files[path] = content.get<std::string>();
  }
  auto manifest = base::parse_lenient(detail->manifest_json());
  if (!manifest) co_return std::unexpected(msg("stored canvas manifest is invalid"));

  // The record written beside the files. save compares canvas_id and version with the update's
  // arguments and falls back on entry and manifest when those are omitted.
  ws::Checkout checkout;
  checkout.canvas_id = detail->canvas_id();
  checkout.version = detail->version();
  checkout.entry = detail->entry();
  checkout.manifest = std::move(*manifest);
  // This list of fetched paths is what lets a later update notice that a file has been deleted
  // from the draft.
  for (const auto& [path, content] : files) checkout.paths.push_back(path);
  std::string listing;
  for (const std::string& p : checkout.paths) listing += (listing.empty() ? "" : "\n") + p;

  // files is moved into the job, so the path list and the listing have to be complete by now. The
  // job holds its own copies, and &checkout points at the copy inside the lambda.
  auto restoring = blocking_scratch(
      [root = c_.root, files = std::move(files), checkout]() { return ws::restore(root, files, &checkout); });
  auto restored = co_await std::move(restoring);
  if (!restored) co_return std::unexpected(restored.error());
  // The manifest is shown exactly as the manager sent it. The source_dir value is the directory
  // restore reported, which the model passes back to update.
  co_return "canvas_id: " + detail->canvas_id() + "\nname: " + detail->name() +
      "\ndescription: " + detail->description() + "\nversion: " + std::to_string(detail->version()) +
      "\nvisibility: " + detail->visibility() + "\nentry: " + detail->entry() +
      "\nmanifest: " + detail->manifest_json() + "\nsource_dir: " + *restored + "\nfiles:\n" + listing +
      "\nRead and edit these scratch files, then call canvas update with canvas_id and source_dir. The checkout "
      "version is applied automatically.";
}

// Lists the canvases for this user and project, one line each, with the id first because get and
// update need it.
runtime::Task<ToolResult> CanvasTool::list() {
  proto::ListCanvasesRequest request;
  request.set_user_id(c_.user_id);
  request.set_project_id(project_or_empty(c_.project_id));
  auto listing = c_.client.list_canvases(std::move(request));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(service_error("list", listed.error()));
  // An empty list gets a text of its own, so the model does not receive an empty result.
  if (listed->canvases().empty()) co_return std::string("no canvases");
  std::string out;
  for (const proto::CanvasSummary& s : listed->canvases()) {
    if (!out.empty()) out += "\n";
    out += s.canvas_id() + " | " + s.name() + " | v" + std::to_string(s.version()) + " | " + s.visibility() + " | " +
           s.description();
  }
  co_return out;
}

// Without a provider it lists tools; with one it runs a single tool and reports its output and
// schema. The tool is looked up first on every run, because its mode decides whether it may be
// called.
runtime::Task<ToolResult> CanvasTool::probe(CanvasArgs args) {
  const std::string provider = trimmed(args.provider);
  if (provider.empty()) {
    // No server id is set here, so the request is not narrowed to one server.
    proto::ListMcpToolsRequest request;
    request.set_user_id(c_.user_id);
    auto listing = c_.client.list_mcp_tools(std::move(request));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(probe_error(listed.error()));
    co_return format_mcp_tools({listed->tools().begin(), listed->tools().end()});
  }
  // The comparison is case-sensitive: "mcp-1" gives server id "1", while "MCP-1" is refused.
  if (provider.substr(0, 4) != "mcp-") {
    co_return std::unexpected(
        msg("canvas(action=probe): provider must be mcp-<server id>. Omit it to list MCP tools."));
  }
  const std::string server_id = provider.substr(4);
  const std::string tool = trimmed(args.tool);
  if (tool.empty()) co_return std::unexpected(msg("canvas(action=probe): tool is required with provider"));
  proto::ListMcpToolsRequest list_request;
  list_request.set_server_id(server_id);
  list_request.set_user_id(c_.user_id);
  auto listing = c_.client.list_mcp_tools(std::move(list_request));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(probe_error(listed.error()));
  // A successful call can still report that the server cannot be used; its explanation is passed
  // on as it stands.
  if (!listed->unavailable().empty()) co_return std::unexpected(msg(listed->unavailable()));
  // Points into listed, which stays alive in the coroutine frame until probe returns.
  const proto::McpToolInfo* found = nullptr;
  for (const proto::McpToolInfo& t : listed->tools()) {
    if (t.name() == tool) {
      found = &t;
      break;
    }
  }
  if (!found) {
    co_return std::unexpected(msg("canvas(action=probe): this server has no tool " + base::quoted_literal(tool)));
  }
  // Only the exact mode "read" passes. An empty mode, or "Read", is refused before anything runs,
  // so a probe does not trigger a tool that may write.
  if (found->mode() != "read") {
    co_return std::unexpected(msg("canvas(action=probe): " + tool +
                                  " is not a known read, so it was not run. Declare it without output_schema: the "
                                  "canvas then gets its text only."));
  }
  // Stays empty when no arguments are given; an empty object is sent as {}.
  std::string argument_bytes;
  if (args.arguments) {
    if (!args.arguments->is_object())
      co_return std::unexpected(msg("canvas(action=probe): arguments must be an object"));
    argument_bytes = base::to_compact(*args.arguments);
  }
  const std::string declared = base::make_valid_utf8(found->output_schema());
  proto::CallMcpToolRequest call;
  call.set_server_id(server_id);
  call.set_user_id(c_.user_id);
  call.set_tool_name(tool);
  call.set_arguments(argument_bytes);
  call.set_probe_flag_6(true);
  call.set_probe_flag_7(true);
  auto calling = c_.client.call_mcp_tool(std::move(call));
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(probe_error(result.error()));
  // The call went through but the tool itself failed, so its text is reported instead of being
  // mapped by probe_error.
  if (!result->tool_error().empty())
    co_return std::unexpected(msg("The tool reported an error: " + result->tool_error()));
  // The output is made valid UTF-8 before the cut, because truncate_chars finds character
  // boundaries from the byte patterns.
  const std::string output = truncate_chars(base::make_valid_utf8(result->output()), 8000);
  // A schema declared by the tool wins; the inferred one is offered for copying only when none is
  // declared.
  const std::string schema_line =
      !declared.empty()
          ? "The tool declares this schema for data, applied at publish: " + declared
          : "output_schema (copy into the manifest action): " + base::make_valid_utf8(result->inferred_schema());
  co_return "useAction returns this envelope as data:\n" + output + "\n" + schema_line;
}

// Reads the draft, fills gaps from its checkout when updating, and sends everything in one
// SaveCanvas request. All refusals up to the request happen locally, so nothing has been stored at
// that point.
runtime::Task<ToolResult> CanvasTool::save(CanvasArgs args, std::string action, bool update) {
  const std::string canvas_id = trimmed(args.canvas_id);
  if (update && canvas_id.empty()) co_return std::unexpected(msg("canvas(action=update): canvas_id is required"));
  // An id on create is rejected rather than ignored, so a mistaken create cannot quietly produce a
  // second canvas.
  if (!update && !canvas_id.empty()) {
    co_return std::unexpected(
        msg("canvas(action=create): do not pass canvas_id — use action=update to change an existing canvas"));
  }
  // An empty delete_files list is tolerated, but files is refused even as {}.
  if (args.files || (args.delete_files && !args.delete_files->empty())) {
    co_return std::unexpected(
        msg("pass source_dir only. Write each file under .nivra/scratch/canvas/<draft>/ and "
            "do not send files or delete_files."));
  }
  const std::string source_dir = normalize_source_dir(trimmed(args.source_dir));
  if (source_dir.empty()) {
    co_return std::unexpected(
        msg("canvas: source_dir is required. Write each file under "
            ".nivra/scratch/canvas/<draft>/ and pass that directory."));
  }
  auto reading = blocking_scratch([root = c_.root, source_dir]() { return ws::snapshot(root, source_dir); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  // Both names refer into read, which therefore has to stay alive for the rest of the coroutine.
  auto& [files, checkout] = *read;

  // Stays 0 for a create, which ignores any checkout found in the draft and sends no deletions.
  int32_t base_version = 0;
  std::vector<std::string> deletions;
  std::optional<std::string> entry_arg = args.entry;
  std::optional<base::Json> manifest = args.manifest;
  if (update) {
    if (!checkout) {
      co_return std::unexpected(msg("canvas update: call canvas get and edit the returned scratch directory first"));
    }
    // An explicit base_version may only confirm the checkout: with a draft at version 3, passing 2
    // is refused. Without this check, edits made on one version could be sent as if based on
    // another.
    if (checkout->canvas_id != canvas_id || (args.base_version && *args.base_version != checkout->version)) {
      co_return std::unexpected(msg("scratch checkout belongs to a different canvas/version; call canvas get again"));
    }
    base_version = checkout->version;
    if (trimmed(entry_arg).empty()) entry_arg = checkout->entry;
    if (!manifest) manifest = checkout->manifest;
    for (const std::string& p : checkout->paths) {
      if (!files.contains(p)) deletions.push_back(p);
    }
    if (base_version < 1) {
      co_return std::unexpected(
          msg("canvas(action=update): call canvas get first and pass its version as base_version"));
    }
  }
  base::Json files_json = base::Json::object();
  for (const auto& [path, content] : files) files_json[path] = content;
  // Converted before the request is built, so a bad manifest ends the call without contacting the
  // manager.
  auto manifest_text = manifest_json(manifest);
  if (!manifest_text) co_return std::unexpected(manifest_text.error());

  proto::SaveCanvasRequest request;
  request.set_canvas_id(canvas_id);
  request.set_name(trimmed(args.name));
  request.set_description(trimmed(args.description));
  request.set_files_json(base::to_compact(files_json));
  for (const std::string& d : deletions) request.add_delete_files(d);
  const std::string entry = trimmed(entry_arg);
  request.set_entry(entry);
  request.set_manifest_json(*manifest_text);
  request.set_change_summary(trimmed(args.change_summary));
  request.set_user_id(c_.user_id);
  request.set_project_id(project_or_empty(c_.project_id));
  request.set_session_id(c_.session_id);
  // Visibility is a create option; a value given with update is dropped and an empty string is
  // sent.
  request.set_visibility(update ? std::string() : trimmed(args.visibility));
  request.set_base_version(base_version);
  request.set_icon(trimmed(args.icon));
  auto saving = c_.client.save_canvas(std::move(request));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(service_error(action, saved.error()));

  // A refused save skips this block, so the checkout still names the version the draft was based
  // on and the model can fix the files and retry.
  if (update && saved->saved()) {
    // The draft now stands for the saved version: without this a second
    // update from it would send the old base version and meet a conflict.
    ws::Checkout next = *checkout;
    next.version = saved->version();
    next.entry = entry;
    // This parse has no error branch because the text came out of manifest_json, which produced it
    // from a parsed object. An empty text keeps the manifest already recorded.
    if (!manifest_text->empty()) next.manifest = base::Json::parse(*manifest_text);
    // Rebuilt from the files just sent, so a deleted path is not reported again by the next
    // update.
    next.paths.clear();
    for (const auto& [path, content] : files) next.paths.push_back(path);
    auto recording =
        blocking_scratch([root = c_.root, source_dir, next]() { return ws::record_checkout(root, source_dir, next); });
    auto recorded = co_await std::move(recording);
    // The canvas is already stored, so a failure here is only logged and the reply still reports
    // the save.
    if (!recorded) {
      log.warn("canvas checkout not updated after save", {{"canvas_id", canvas_id}});
    }
  }
  // The directory is repeated after success and refusal alike, since the model continues from the
  // same draft in both cases.
  co_return format_save_result(action, *saved) + "\nsource_dir: " + source_dir;
}

std::shared_ptr<AgentTool> make_canvas(CanvasContext context) {
  return std::make_shared<CanvasTool>(std::move(context));
}

::skills::Skill canvas_skill() {
  // The skill is registered once per process, and call_once makes concurrent first callers wait
  // until it is in place.
  static std::once_flag added;
  std::call_once(added, [] {
    ::skills::embedded::EmbeddedSkillDocument document;
    document.short_name = "canvas";
    document.markdown = std::string(kCanvasSkillDocument);
    ::skills::embedded::add_embedded_skill(std::move(document));
  });
  // The lookup uses the short name set above. The result is dereferenced without a check, which
  // relies on the registration having finished.
  return *::skills::embedded::embedded_skill("canvas");
}

}  // namespace agent::tools::canvas
