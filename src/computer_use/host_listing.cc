/*
 * Turns the host's tool list into the list the model is offered. Entries are matched against the
 * catalog by their raw host name. Those that pass get a schema, then steering, then a browser note
 * where one applies, and only at the end the model-facing prefix. A wait tool built here fills in
 * when the catalog allows one and the host supplied none. The only object kept between calls is
 * the logger.
 */
#include "computer_use/host_listing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "computer_use/args.h"
#include "computer_use/effect.h"
#include "mcp/desktop_catalogs.h"
#include "telemetry/log.h"

namespace computer_use {
namespace {

const telemetry::Logger log{"agent::tools::mcp::computer_http"};

// Must stay a substring of the note below: offered_tool looks for it to decide whether a
// description already carries the note.
constexpr std::string_view kSystemBrowserMarker = "Nivra system-browser";
constexpr std::string_view kSystemBrowserNote =
    "\n\nNivra system-browser: prefer the `browser` tool for Nivra in-app tabs. For system Chrome/Edge: start_session "
    "(or omit session — Nivra auto-starts `nivra-computer`) → list_windows → get_browser_state(pid, window_id, "
    "snapshot_format:\"semantic_v2\") → browser_click/type/navigate with target_id, tab_id, ref, and the same "
    "session. Refs go stale after navigation; re-snapshot. Prefer isolated profiles; existing-profile attach "
    "(browser_prepare) is not exposed to the agent.";
// Raw host names, without the model-facing prefix, because offered_tool checks them before it adds
// the prefix.
constexpr std::array<std::string_view, 8> kSystemBrowserTools = {
    "end_session",    "browser_type",    "browser_click",    "start_session",
    "browser_dialog", "browser_pointer", "browser_navigate", "get_browser_state"};

bool is_system_browser_tool(std::string_view name) {
  return std::find(kSystemBrowserTools.begin(), kSystemBrowserTools.end(), name) != kSystemBrowserTools.end();
}

// The entry's schema: "inputSchema" when present, else "parameters", else
// an empty object schema.
base::Json input_schema_of(const base::Json& entry) {
  // Presence alone decides, not type: an "inputSchema" of null is returned as it stands and
  // "parameters" is not consulted. The caller gets a copy, so later steering leaves the host's
  // reply unchanged.
  if (auto it = entry.find("inputSchema"); it != entry.end()) return *it;
  if (auto it = entry.find("parameters"); it != entry.end()) return *it;
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = base::Json::object();
  return schema;
}

// One allowed host tool as the model sees it; the host's "outputSchema" is
// not read.
mcp::McpToolInfo offered_tool(const std::string& host_name, const base::Json& entry) {
  mcp::McpToolInfo tool;
  tool.description = base::get_string(entry, "description").value_or("");
  tool.input_schema = input_schema_of(entry);
  // The steering calls work on the host's own description, before the note is added. The scroll
  // and browser checks compare the unprefixed name, so they need host_name rather than tool.name.
  steer_element_token_schema(tool.description, tool.input_schema);
  if (host_name == "scroll") steer_scroll_schema(tool.description, tool.input_schema);
  if (is_system_browser_tool(host_name) && tool.description.find(kSystemBrowserMarker) == std::string::npos) {
    tool.description += kSystemBrowserNote;
  }
  tool.name = mcp::computer_catalog::with_prefix(host_name);
  return tool;
}

// 8 as "8", 0.05 as "0.05".
std::string shortest(double value) {
  // %g keeps six significant digits and drops trailing zeros, so 30.0 prints as "30". Its longest
  // output is well under 32 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

base::Json property(std::string type, std::string description) {
  base::Json p = base::Json::object();
  p["type"] = std::move(type);
  p["description"] = std::move(description);
  return p;
}

}  // namespace

// Fails only when no tools array can be read; a bad entry never fails the whole list. Kept tools
// stay in host order, and repeated names are not merged. An empty array still succeeds and yields
// just the local wait tool, if the catalog allows it.
base::Result<std::vector<mcp::McpToolInfo>> listed_host_tools(const base::Json& result) {
  const base::Json* entries = result.is_object() ? base::get_array(result, "tools") : nullptr;
  if (entries == nullptr) return base::fail("tools/list missing tools array");
  std::vector<mcp::McpToolInfo> kept;
  uint64_t skipped = 0;
  for (const base::Json& entry : *entries) {
    if (!entry.is_object()) continue;
    std::optional<std::string> name = base::get_string(entry, "name");
    if (!name || name->empty()) continue;
    // Names the host already gives the model-facing prefix are no catalog
    // names: they are skipped like any other.
    if (!mcp::computer_catalog::allowlist().contains(*name)) {
      // Counts only named tools that the catalog refuses. Non-objects and nameless entries are
      // dropped above without being counted: one allowed tool, one refused and one nameless give
      // kept 1, skipped 1.
      ++skipped;
      continue;
    }
    kept.push_back(offered_tool(*name, entry));
  }
  if (skipped > 0) {
    // Logged before the local wait tool is appended, so "kept" counts host tools only.
    log.debug("computer MCP tools filtered by agent allowlist",
              {{"kept", static_cast<uint64_t>(kept.size())},
               {"skipped", skipped},
               {"allowlist", mcp::computer_catalog::catalog_version()}});
  }
  // Names in kept already carry the prefix, so the search needs the prefixed form, while
  // is_allowed takes the raw one. An allowed wait from the host wins, which avoids offering two
  // tools under one name.
  const std::string wait = mcp::computer_catalog::with_prefix("wait");
  const bool host_waits =
      std::any_of(kept.begin(), kept.end(), [&](const mcp::McpToolInfo& t) { return t.name == wait; });
  if (mcp::computer_catalog::is_allowed("wait") && !host_waits) kept.push_back(local_wait_tool());
  return kept;
}

// Limits and defaults are printed from the constants, so the text the model reads follows any
// change to them. The range of "seconds" is stated in words only; the schema sets no minimum or
// maximum.
mcp::McpToolInfo local_wait_tool() {
  mcp::McpToolInfo tool;
  tool.name = mcp::computer_catalog::with_prefix("wait");
  tool.description =
      "Let the UI settle before the next action. With `pid` + `window_id` this polls the window and "
      "returns as soon as it stops changing (reports `settled`), so `seconds` is a budget, not a "
      "sleep — pass a generous one. Without a window it sleeps for `seconds`. Max " +
      shortest(kMaxWaitSeconds) + "s.";
  base::Json properties = base::Json::object();
  properties["seconds"] =
      property("number", "Budget in seconds (" + shortest(kMinWaitSeconds) + "–" + shortest(kMaxWaitSeconds) +
                             "). Default " + shortest(kDefaultStableBudgetSeconds) + " when polling a window, " +
                             shortest(kDefaultSleepSeconds) + " when sleeping.");
  properties["pid"] = property("number", "Process to poll for stability.");
  properties["window_id"] = property("number", "Window to poll for stability (with `pid`).");
  base::Json until = base::Json::object();
  until["type"] = "string";
  until["enum"] = base::Json::array({"stable", "duration"});
  until["description"] = "Force a mode. Defaults to `stable` when pid + window_id are given, else `duration`.";
  properties["until"] = std::move(until);
  // There is no "required" list, so a call without arguments fits the schema, while a property
  // other than the four above does not.
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  tool.input_schema = std::move(schema);
  return tool;
}

}  // namespace computer_use
