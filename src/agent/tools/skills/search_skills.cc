/*
 * Answers a topic query with matching entries from the workspace skill catalog, formatted as small
 * XML elements. Arguments pass from read_record through call_record to call, which trims the
 * query, searches the index through run_blocking and builds the text. The slug in each `name`
 * element is what the model passes to load_skill next.
 */
#include "agent/tools/skills/search_skills.h"

#include "agent/tools/frame/args.h"
#include "agent/tools/frame/blocking.h"
#include "base/utf8.h"
#include "skills/render.h"
#include "skills/search.h"

namespace agent::tools::skills {
namespace {

constexpr std::string_view kDescription =
    "Search the workspace skill catalog (marketing, SEO, and company playbooks) by topic. Returns matching slugs and "
    "short descriptions. Then call load_skill with the slug (category/name) to load instructions. Do not use this for "
    "capabilities already covered by tools (generate_image, websearch, run_tool, browser). Platform skills listed in "
    "<available_skills> do not need a search.";

}  // namespace

std::string_view SearchSkillsTool::description() const { return kDescription; }

llm::SharedSchema SearchSkillsTool::shared_schema() const {
  // Built on the first call and shared by all instances, so parameters() must not read a tool's
  // fields.
  static const llm::SharedSchema schema = llm::make_schema(parameters());
  return schema;
}

base::Json SearchSkillsTool::parameters() const {
  base::Json query = base::Json::object();
  query["type"] = "string";
  query["description"] = "Natural-language topic (e.g. \"google ads copy\", \"seo audit\").";
  base::Json limit = base::Json::object();
  limit["type"] = "integer";
  limit["description"] = "Max matches to return (default 8, max 15).";
  base::Json properties = base::Json::object();
  properties["query"] = std::move(query);
  properties["limit"] = std::move(limit);
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = base::Json::array({"query"});
  return schema;
}

// Takes an object or a positional array: ["seo audit", 5] becomes query "seo audit" and limit 5.
// Longer arrays are refused before any element is read.
std::expected<std::any, std::string> SearchSkillsTool::read_record(const base::Json& arguments) const {
  base::Json object = arguments;
  if (arguments.is_array()) {
    if (arguments.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(arguments.size()) + ", expected at most 2 elements");
    }
    object = base::Json::object();
    if (!arguments.empty()) object["query"] = arguments[0];
    if (arguments.size() > 1) object["limit"] = arguments[1];
  }
  ArgReader reader(object);
  SearchSkillsArgs args;
  args.query = reader.required_string("query");
  args.limit = reader.optional_int("limit");
  if (reader.error()) return std::unexpected(*reader.error());
  return std::any(std::move(args));
}

runtime::Task<ToolResult> SearchSkillsTool::call_record(std::any record, llm::ToolCallContext /*context*/) {
  // The record must be the SearchSkillsArgs made by read_record, or any_cast throws.
  co_return co_await call(std::any_cast<SearchSkillsArgs>(std::move(record)));
}

runtime::Task<ToolResult> SearchSkillsTool::call(SearchSkillsArgs args) {
  const std::string query(base::trim(args.query));
  if (query.empty()) co_return std::unexpected(ToolError::msg("query is required"));
  // An absent, zero or negative limit falls back to the default, while 5 stays 5. The sign is
  // tested before the cast, because a negative number would turn into a huge unsigned one.
  const uint64_t limit = args.limit && *args.limit > 0 ? static_cast<uint64_t>(*args.limit) : kDefaultSearchLimit;
  // The closure copies the index path, query and limit, so the search does not reach back into the
  // tool while it runs.
  auto search = [index = index_, query, limit] { return ::skills::search::search_catalog_index(index, query, limit); };
  auto hits = co_await run_blocking(std::move(search));
  if (!hits) co_return std::unexpected(ToolError::msg("search_skills: " + hits.error().to_string()));
  // No match is a normal result with advice on what to try next, not an error.
  if (hits->empty()) {
    co_return "No workspace catalog skills matched `" + query +
        "`. Retry with a broader query, or use a platform tool (generate_image, websearch, run_tool) if the task "
        "does not need a playbook.";
  }
  std::string text =
      "Workspace catalog matches for `" + query + "`. Call `load_skill` with `name` to load instructions.\n";
  for (const auto& hit : *hits) {
    // Escaping keeps catalog text from breaking the markup: "R&D" is written as "R&amp;D".
    text += "  <skill>\n    <name>" + ::skills::render::xml_escape(hit.path) + "</name>\n    <description>" +
            ::skills::render::xml_escape(hit.description) + "</description>\n  </skill>\n";
  }
  co_return text;
}

}  // namespace agent::tools::skills
