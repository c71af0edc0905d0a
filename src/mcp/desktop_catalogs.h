// The two tool catalogs compiled into the program: the allow-list of the
// desktop computer-use host (computer-agent-tools.json) and the catalog of
// the in-app browser host (browser-agent-tools.json). The listings of both
// hosts, the computer call pipeline and the desktop tools read them.
//
// The embedded documents are constants: one that does not parse stops the
// process at its first use with a message naming it. The shared values are
// built once under the language's one-time initialisation and only read
// afterwards; everything here is safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/tool_info.h"

namespace mcp::computer_catalog {

struct CatalogTool {
  std::string name;  // the bare host tool name, without the prefix
  std::string description;
};

struct CatalogFile {
  std::string version;
  std::string prefix;
  std::optional<std::string> note;
  std::vector<CatalogTool> tools;
};

// The embedded document's text, byte for byte.
std::string_view document();
// Reads a document of this shape: unknown keys are ignored; a repeated key,
// a missing required key or a value of the wrong kind fails.
base::Result<CatalogFile> parse(std::string_view text);

// The parsed embedded document, parsed on the first call.
const CatalogFile& load();
// The bare allowed names, built on the first call.
const std::set<std::string, std::less<>>& allowlist();
// A new set of every row's name.
std::set<std::string, std::less<>> bare_allowlist();

// Whether the name, with one leading prefix removed when present, is a
// non-empty allowed name. Exact and case-sensitive; nothing is trimmed.
bool is_allowed(std::string_view name);
// The prefix followed by the name, unconditionally.
std::string with_prefix(std::string_view name);
// The rest of the name when it starts with the prefix (possibly empty).
std::optional<std::string> strip_prefix(std::string_view name);
const std::string& catalog_version();

}  // namespace mcp::computer_catalog

namespace mcp::catalog {

struct CatalogTool {
  std::string name;
  std::string description;
  base::Json parameters;  // a JSON-schema object
};

struct CatalogFile {
  std::string version;
  std::vector<CatalogTool> tools;
};

std::string_view document();
// Same reading rules as the computer catalog; `parameters` must be an object.
base::Result<CatalogFile> parse(std::string_view text);

// The rows in document order as listed tools: the row's parameters as the
// input schema, no output schema. Parses the document on every call.
std::vector<McpToolInfo> catalog_tools();
// The document's version; parses the document on every call.
std::string catalog_version();
// A new set of the names of catalog_tools().
std::set<std::string, std::less<>> browser_tool_allowlist();

namespace allowlist {
// The shared set of browser tool names, built on the first call.
const std::set<std::string, std::less<>>& get();
}  // namespace allowlist

}  // namespace mcp::catalog
