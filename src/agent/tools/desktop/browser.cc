/*
 * Offers the browser's operations as one tool and forwards each step to a host tool over the
 * shared MCP transport. BrowserTool::call parses the arguments into a single action or a stack of
 * steps; both go through execute_step, which resolves the action, checks its arguments, calls the
 * host and turns the reply into text or an error. The action table feeds the schema's names, the
 * lookup and the error text, and the vision flag filters it in each case. scope_upload_paths
 * replaces project paths with the real files they name before they are sent.
 */
#include "agent/tools/desktop/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "agent/tools/desktop/stack.h"
#include "base/beneath.h"
#include "base/utf8.h"
#include "project_fs/scoping.h"
#include "telemetry/log.h"

namespace agent::tools::desktop {
namespace {

const telemetry::Logger log{"agent::tools::mcp::browser_dispatch"};

// The last column is vision_only. The array size must match the number of rows: a larger one would
// leave rows with empty names, which would then be offered as actions.
constexpr std::array<BrowserAction, 21> kBrowserActions = {{
    {"list_tabs", "list_tabs", false},
    {"navigate", "navigate", false},
    {"switch_tab", "switch_tab", false},
    {"close_tabs", "close_tabs", false},
    {"go_back_or_forward", "go_back_or_forward", false},
    {"screenshot", "screenshot", true},
    {"get_web_content", "get_web_content", false},
    {"read_page", "read_page", false},
    {"click_element", "click_element", false},
    {"hover", "hover", false},
    {"fill_or_select", "fill_or_select", false},
    {"keyboard", "keyboard", false},
    {"scroll", "scroll", false},
    {"wait", "wait", false},
    {"find_on_page", "find_on_page", false},
    {"handle_dialog", "handle_dialog", false},
    {"drag_and_drop", "drag_and_drop", false},
    {"file_upload", "file_upload", false},
    {"evaluate", "evaluate", false},
    {"network_requests", "network_requests", false},
    {"console_messages", "console_messages", false},
}};

constexpr std::string_view kDescription =
    "Control Nivra in-app browser tabs. Set `action` (listed in its enum), or pass `actions` (array of {action, "
    "args}) to run steps sequentially \u2014 returns an ordered `results` list and stops on the first error. Shared "
    "top-level `args` merge into each step. See skill `__internal_browser_use` \u2014 load_skill before first use. "
    "When the user tagged <<browser_tab:TAB_ID:\u2026>>, pass tabId in args.";

constexpr std::string_view kUploadsNeedProject = "uploads need a project working directory";
constexpr std::string_view kPathNotString = "args.path must be a string";
constexpr std::string_view kPathsNotStrings = "args.paths must be an array of strings";

// False for a missing key, a value of another type, and a string of whitespace alone.
bool non_blank_string(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !base::trim(it->get_ref<const std::string&>()).empty();
}

std::string required(std::string_view key) { return "args." + std::string(key) + " is required"; }

std::string step_error(std::string_view action, std::string_view message) {
  return "browser(action=" + std::string(action) + "): " + std::string(message);
}

// One upload path resolved to the real file it names inside the root.
std::expected<std::string, std::string> scope_upload_path(const std::filesystem::path& root, const std::string& value) {
  // Puts the path as the model wrote it in front of the reason, so that in a list of several files
  // the failing one can be told.
  const auto refused = [&value](std::string_view why) { return std::unexpected(value + ": " + std::string(why)); };
  const std::string_view trimmed = base::trim(value);
  // System calls read a path up to its first NUL, so the text checked and the file opened could
  // otherwise differ.
  if (trimmed.find('\0') != std::string_view::npos) return refused("the path contains a NUL byte");
  auto scoped = project_fs::scoping::normalize_scoped_path(root, trimmed);
  if (!scoped) return refused(scoped.error().outermost());
  auto within = project_fs::scoping::ensure_within_root(root, *scoped);
  if (!within) return refused(within.error().outermost());
  // Opened beneath the root's descriptor: a link that leads out (or one
  // swapped in since the check) fails here, and the host is handed the real
  // file, not a path through links.
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return refused("the project directory cannot be opened: " + beneath.error().message());
  // The scoped path may be spelled through the root's real location or through the root as given,
  // for instance when the root is itself a link. Both spellings are tried, the real one first.
  const auto relative = base::BeneathRoot::relative_below(beneath->real_path(), *scoped).or_else([&] {
    return base::BeneathRoot::relative_below(root, *scoped);
  });
  if (!relative) return refused("the path is outside the project directory");
  // O_PATH yields a handle that identifies the file without opening its contents, so no read
  // permission on the file is needed and a FIFO does not block. It is enough for the fstat and the
  // /proc lookup below.
  auto file = beneath->open_at(*relative, O_PATH);
  if (!file) {
    // This error is how the kernel reports that resolution would leave the starting directory, so
    // it gets a clearer text than the system's own message.
    if (file.error() == std::errc::cross_device_link) return refused("a link leads outside the project directory");
    return refused(file.error().message());
  }
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the answer concerns the very file that was
  // opened. Directories, devices and sockets are refused.
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return refused("not a regular file");
  std::error_code ec;
  // The link under /proc/self/fd gives the kernel's own path for the open file, with links
  // resolved. The descriptor has to stay open until it has been read.
  const std::filesystem::path real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file->get()), ec);
  if (ec || !base::BeneathRoot::relative_below(beneath->real_path(), real)) {
    return refused("the path is outside the project directory");
  }
  // Linux file names are arbitrary bytes, while the result is placed in JSON, whose strings must
  // be valid UTF-8.
  return base::make_valid_utf8(real.string());
}

}  // namespace

std::vector<BrowserAction> available_browser_actions(bool vision) {
  std::vector<BrowserAction> rows;
  for (const BrowserAction& row : kBrowserActions) {
    // Without vision, screenshot is left out, and so it is missing from the schema's enum and from
    // the list in the error text too.
    if (row.vision_only && !vision) continue;
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> browser_action_names(bool vision) {
  std::vector<std::string> names;
  for (const BrowserAction& row : available_browser_actions(vision)) names.emplace_back(row.name);
  return names;
}

// An empty result means the action is unknown or needs vision the model lacks; execute_step
// answers both with the same message.
std::optional<std::string> resolve_host_tool(std::string_view action, bool vision) {
  const std::string_view trimmed = base::trim(action);
  for (const BrowserAction& row : available_browser_actions(vision)) {
    if (row.name == trimmed) return std::string(row.host_tool);
  }
  return std::nullopt;
}

// Returns the problem, or nothing when the arguments pass. An action without a rule passes with
// whatever arguments it has, while one with a rule needs an object. These are checks for presence
// and basic shape; the values themselves are not judged.
std::optional<std::string> validate_browser_args(std::string_view action, const base::Json& args) {
  struct Rule {
    std::string_view action;
    bool (*passes)(const base::Json&);
    std::string message;
  };
  static const Rule rules[] = {
      {"navigate",
       [](const base::Json& a) {
         return non_blank_string(a, "url") ||
                (a.contains("refresh") && a["refresh"].is_boolean() && a["refresh"].get<bool>());
       },
       "provide args.url or args.refresh=true"},
      {"keyboard",
       [](const base::Json& a) {
         // When keys is present it alone counts: an empty keys together with key "Enter" is
         // refused.
         return a.contains("keys") ? non_blank_string(a, "keys") : non_blank_string(a, "key");
       },
       "args.keys (or args.key) is required"},
      {"evaluate", [](const base::Json& a) { return non_blank_string(a, "expression"); }, required("expression")},
      {"switch_tab", [](const base::Json& a) { return non_blank_string(a, "tabId"); }, required("tabId")},
      {"close_tabs",
       [](const base::Json& a) { return a.contains("tabIds") && a["tabIds"].is_array() && !a["tabIds"].empty(); },
       "args.tabIds must be a non-empty array"},
      {"file_upload",
       [](const base::Json& a) {
         if (non_blank_string(a, "path")) return true;
         if (!a.contains("paths") || !a["paths"].is_array()) return false;
         for (const base::Json& item : a["paths"]) {
           // One usable entry is enough here. A list such as ["a.txt", 5] passes this rule, and
           // scope_upload_paths then refuses it for the number.
           if (item.is_string() && !base::trim(item.get_ref<const std::string&>()).empty()) return true;
         }
         return false;
       },
       "args.paths must be a non-empty array of project file paths"},
      {"fill_or_select", [](const base::Json& a) { return non_blank_string(a, "value"); }, required("value")},
      {"go_back_or_forward", [](const base::Json& a) { return non_blank_string(a, "direction"); },
       required("direction")},
  };
  for (const Rule& rule : rules) {
    if (rule.action != action) continue;
    if (args.is_object() && rule.passes(args)) return std::nullopt;
    return rule.message;
  }
  return std::nullopt;
}

std::expected<base::Json, std::string> scope_upload_paths(const std::optional<std::filesystem::path>& upload_root,
                                                          const base::Json& args) {
  // Comes first, so without a project directory no path is looked at and nothing is resolved
  // against some other directory.
  if (!upload_root) return std::unexpected(std::string(kUploadsNeedProject));
  if (!args.is_object()) return args;
  // Only the resolved files go to the host, whatever else the values held.
  std::vector<std::string> resolved;
  // path and paths are merged, path first and duplicates kept: path "a.txt" with paths ["b.txt",
  // "a.txt"] gives three entries. The first one that fails refuses the whole upload.
  if (auto path = args.find("path"); path != args.end()) {
    if (!path->is_string()) return std::unexpected(std::string(kPathNotString));
    auto scoped = scope_upload_path(*upload_root, path->get<std::string>());
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    resolved.push_back(std::move(*scoped));
  }
  if (auto paths = args.find("paths"); paths != args.end()) {
    if (!paths->is_array()) return std::unexpected(std::string(kPathsNotStrings));
    // A separate pass, so a wrong type anywhere in the list is reported before the files in it are
    // opened.
    for (const base::Json& item : *paths) {
      if (!item.is_string()) return std::unexpected(std::string(kPathsNotStrings));
    }
    for (const base::Json& item : *paths) {
      auto scoped = scope_upload_path(*upload_root, item.get<std::string>());
      if (!scoped) return std::unexpected(std::move(scoped.error()));
      resolved.push_back(std::move(*scoped));
    }
  }
  base::Json sent = base::Json::object();
  for (const auto& [key, value] : args.items()) {
    if (key != "path" && key != "paths") sent[key] = value;
  }
  // Set in each case, even when the list is empty, so the host finds the files under this one key
  // and never under path.
  sent["paths"] = resolved;
  return sent;
}

std::string browser_description() { return std::string(kDescription); }

// No property is marked as required, since a call carries either action or actions. The caller
// passes the names, so the enum of the single form and that of the stack agree.
base::Json browser_parameters(const std::vector<std::string>& actions) {
  base::Json action = base::Json::object();
  action["type"] = "string";
  action["enum"] = actions;
  action["description"] = "Single browser operation (mutually exclusive with `actions`).";

  base::Json stack = stack_schema(actions, "Which browser operation to perform.",
                                  "Ordered stack of operations. Runs one-after-another; stops on first error; returns "
                                  "results[]. Prefer for short click/fill/key chains.");

  base::Json args = base::Json::object();
  args["type"] = "object";
  args["description"] =
      "For a single `action`: action-specific fields. For `actions`: defaults shallow-merged into each step (step "
      "wins). See __internal_browser_use.";
  args["additionalProperties"] = true;

  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = base::Json::object();
  schema["properties"]["action"] = std::move(action);
  schema["properties"]["actions"] = std::move(stack);
  schema["properties"]["args"] = std::move(args);
  schema["additionalProperties"] = true;
  return schema;
}

// actions_ is computed from the parameter, not from vision_, so it does not depend on the order in
// which the members are declared.
BrowserTool::BrowserTool(::mcp::SharedTransport transport, bool vision,
                         std::optional<std::filesystem::path> upload_root, MediaPort media)
    : transport_(std::move(transport)),
      vision_(vision),
      upload_root_(std::move(upload_root)),
      media_(std::move(media)),
      actions_(browser_action_names(vision)),
      description_(browser_description()) {}

// Accepts any JSON and leaves the checking to call. The std::any must hold exactly base::Json,
// because call_record casts to that type and a mismatch throws.
std::expected<std::any, std::string> BrowserTool::read_record(const base::Json& arguments) const {
  return std::any(arguments);
}

runtime::Task<ToolResult> BrowserTool::call_record(std::any record, llm::ToolCallContext) {
  return call(std::any_cast<base::Json>(std::move(record)));
}

runtime::Task<ToolResult> BrowserTool::call(base::Json arguments) {
  auto parsed = parse_dispatch_value(arguments, kBrowserToolName);
  if (!parsed) co_return std::unexpected(ToolError::msg(std::move(parsed.error())));
  // The pointer leads into parsed, whose fields are moved out from here on; parsed is not read
  // again on this path.
  if (auto* single = std::get_if<SingleAction>(&*parsed)) {
    co_return co_await execute_step(std::move(single->action), std::move(single->args));
  }
  auto& stack = std::get<ActionStack>(*parsed);
  // The lambda captures this, so the tool must outlive the running stack. execute is a named local
  // because it then stays in the coroutine frame while run_stack is awaited.
  StepExecutor execute = [this](std::string action, base::Json args) {
    return execute_step(std::move(action), std::move(args));
  };
  StackOutcome outcome = co_await run_stack(std::move(stack.shared), std::move(stack.steps), execute, AfterStep());
  co_return finish_stack(outcome, vision_, media_);
}

runtime::Task<ToolResult> BrowserTool::execute_step(std::string action, base::Json args) {
  const std::optional<std::string> host_tool = resolve_host_tool(action, vision_);
  if (!host_tool) {
    // Lists actions_, built with the same vision flag as the lookup, so an action that would be
    // refused is not suggested.
    co_return std::unexpected(ToolError::msg("browser: invalid action " + base::quoted_literal(action) +
                                             "; use one of: " + base::join(actions_, ", ")));
  }
  if (auto problem = validate_browser_args(action, args))
    co_return std::unexpected(ToolError::msg(step_error(action, *problem)));
  if (action == "file_upload") {
    auto scoped = scope_upload_paths(upload_root_, args);
    if (!scoped) co_return std::unexpected(ToolError::msg(step_error(action, scoped.error())));
    args = std::move(*scoped);
  }
  ::mcp::ContentRenderer render = media_.content_to_text;
  auto result = co_await transport_->call_tool(*host_tool, std::move(args), std::move(render));
  // Here the call itself failed; a tool that ran and reported an error comes back as a result with
  // is_error set and is handled further down.
  if (!result) co_return std::unexpected(ToolError::msg(result.error().display()));
  // Done before the error check, so a model without vision gets no image content from a failed
  // step either.
  std::string text = vision_ ? std::move(result->text) : media_.strip_images(result->text);
  // Logs the size of the text, not its contents.
  log.debug("browser step done", {{"action", action}, {"bytes", text.size()}, {"is_error", result->is_error}});
  if (result->is_error) co_return std::unexpected(ToolError::msg(std::move(text)));
  co_return text;
}

}  // namespace agent::tools::desktop
