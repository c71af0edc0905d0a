/*
 * Turns two embedded JSON documents into typed tool lists and name sets. Both parse() functions
 * share the strict readers at the top and hand a failure back to their caller; the embedded
 * documents take the same path, but there a failure aborts the process. The computer side parses
 * once, and its name checks read that shared copy. The browser side parses afresh for its tool
 * list and version and keeps just its name set.
 */
#include "mcp/desktop_catalogs.h"

#include <cstdio>
#include <cstdlib>

#include "base/json.h"

// The documents themselves, copied in by the assembler (embedded_catalogs.cc).
extern "C" const char agent_computer_catalog[];
// Marks the address just past the last byte; document() takes the difference of the two as the
// length, so no terminating NUL is needed.
extern "C" const char agent_computer_catalog_end[];
extern "C" const char agent_browser_catalog[];
extern "C" const char agent_browser_catalog_end[];

namespace mcp {
namespace {

// Not returning is what lets callers dereference the result right after their check.
[[noreturn]] void must_parse(const char* name, const base::Error& err) {
  std::fprintf(stderr, "%s must parse: %s\n", name, err.display().c_str());
  std::abort();
}

// An empty string passes; absence and a wrong kind fail. The caller's `where` leads the message,
// as in "tools[2]: missing name".
base::Result<std::string> required_string(const base::Json& object, std::string_view key, std::string_view where) {
  if (!object.contains(key)) return base::fail(std::string(where) + ": missing " + std::string(key));
  const base::Json& value = object.at(std::string(key));
  if (!value.is_string()) return base::fail(std::string(where) + ": " + std::string(key) + " is not a string");
  return value.get<std::string>();
}

// The pointer leads into `object`, which must outlive it; in both parse() functions that is the
// local root.
base::Result<const base::Json*> required_array(const base::Json& object, std::string_view key) {
  if (!object.contains(key)) return base::fail("missing " + std::string(key));
  const base::Json& value = object.at(std::string(key));
  if (!value.is_array()) return base::fail(std::string(key) + " is not an array");
  return &value;
}

base::Result<base::Json> parse_object(std::string_view text) {
  TRY_ASSIGN(base::Json root, base::parse_strict(text));
  if (!root.is_object()) return base::fail("the document is not an object");
  return root;
}

}  // namespace

namespace computer_catalog {

std::string_view document() {
  return {agent_computer_catalog, static_cast<size_t>(agent_computer_catalog_end - agent_computer_catalog)};
}

base::Result<CatalogFile> parse(std::string_view text) {
  TRY_ASSIGN(base::Json root, parse_object(text));
  CatalogFile file;
  TRY_ASSIGN(file.version, required_string(root, "version", "catalog"));
  TRY_ASSIGN(file.prefix, required_string(root, "prefix", "catalog"));
  // Optional, but a present note must be a string: an explicit null fails rather than counting as
  // absent.
  if (root.contains("note")) {
    if (!root["note"].is_string()) return base::fail("catalog: note is not a string");
    file.note = root["note"].get<std::string>();
  }
  TRY_ASSIGN(const base::Json* tools, required_array(root, "tools"));
  for (size_t i = 0; i < tools->size(); ++i) {
    const base::Json& row = (*tools)[i];
    const std::string where = "tools[" + std::to_string(i) + "]";
    if (!row.is_object()) return base::fail(where + " is not an object");
    CatalogTool tool;
    TRY_ASSIGN(tool.name, required_string(row, "name", where));
    TRY_ASSIGN(tool.description, required_string(row, "description", where));
    file.tools.push_back(std::move(tool));
  }
  return file;
}

// A local static is initialised once, with other first callers waiting for it, so callers share
// one object and may keep references into it.
const CatalogFile& load() {
  static const CatalogFile* const parsed = [] {
    auto file = parse(document());
    if (!file) must_parse("computer-agent-tools.json", file.error());
    return new CatalogFile(std::move(*file));  // never destroyed: read until exit
  }();
  return *parsed;
}

std::set<std::string, std::less<>> bare_allowlist() {
  std::set<std::string, std::less<>> names;
  for (const CatalogTool& tool : load().tools) names.insert(tool.name);
  return names;
}

// The transparent std::less<> lets contains() take a string_view without building a string.
const std::set<std::string, std::less<>>& allowlist() {
  static const auto* const names = new std::set<std::string, std::less<>>(bare_allowlist());
  return *names;
}

std::optional<std::string> strip_prefix(std::string_view name) {
  const std::string& prefix = load().prefix;
  if (!name.starts_with(prefix)) return std::nullopt;
  return std::string(name.substr(prefix.size()));
}

bool is_allowed(std::string_view name) {
  const std::string& prefix = load().prefix;
  // At most one prefix is dropped. With the prefix computer_, computer_click is looked up as
  // click, a plain click as it stands, and computer_computer_click as computer_click.
  const std::string_view bare = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  // parse() accepts an empty row name, so emptiness is refused here and not left to the set.
  return !bare.empty() && allowlist().contains(bare);
}

std::string with_prefix(std::string_view name) { return load().prefix + std::string(name); }

const std::string& catalog_version() { return load().version; }

}  // namespace computer_catalog

namespace catalog {

std::string_view document() {
  return {agent_browser_catalog, static_cast<size_t>(agent_browser_catalog_end - agent_browser_catalog)};
}

base::Result<CatalogFile> parse(std::string_view text) {
  TRY_ASSIGN(base::Json root, parse_object(text));
  CatalogFile file;
  TRY_ASSIGN(file.version, required_string(root, "version", "catalog"));
  TRY_ASSIGN(const base::Json* tools, required_array(root, "tools"));
  for (size_t i = 0; i < tools->size(); ++i) {
    const base::Json& row = (*tools)[i];
    const std::string where = "tools[" + std::to_string(i) + "]";
    if (!row.is_object()) return base::fail(where + " is not an object");
    CatalogTool tool;
    TRY_ASSIGN(tool.name, required_string(row, "name", where));
    TRY_ASSIGN(tool.description, required_string(row, "description", where));
    if (!row.contains("parameters")) return base::fail(where + ": missing parameters");
    if (!row["parameters"].is_object()) return base::fail(where + ": parameters is not an object");
    // Copied, since root is gone once parse() returns. What the schema says inside is not checked.
    tool.parameters = row["parameters"];
    file.tools.push_back(std::move(tool));
  }
  return file;
}

namespace {

CatalogFile parsed_document() {
  auto file = parse(document());
  if (!file) must_parse("browser-agent-tools.json", file.error());
  return std::move(*file);
}

}  // namespace

std::vector<McpToolInfo> catalog_tools() {
  std::vector<McpToolInfo> tools;
  // The loop's reference to the member keeps the whole returned temporary alive, and since the
  // rows belong to this call alone, their contents can be moved out.
  for (CatalogTool& row : parsed_document().tools) {
    McpToolInfo info;
    info.name = std::move(row.name);
    info.description = std::move(row.description);
    info.input_schema = std::move(row.parameters);
    tools.push_back(std::move(info));
  }
  return tools;
}

// By value, unlike the computer side's reference: the parsed file lives no longer than this call.
std::string catalog_version() { return parsed_document().version; }

std::set<std::string, std::less<>> browser_tool_allowlist() {
  std::set<std::string, std::less<>> names;
  for (McpToolInfo& tool : catalog_tools()) names.insert(std::move(tool.name));
  return names;
}

namespace allowlist {

const std::set<std::string, std::less<>>& get() {
  static const auto* const names = new std::set<std::string, std::less<>>(browser_tool_allowlist());
  return *names;
}

}  // namespace allowlist

}  // namespace catalog

}  // namespace mcp
