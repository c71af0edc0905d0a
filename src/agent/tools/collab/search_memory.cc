/*
 * Looks up remembered facts for the model: call checks the query, sends one SearchFacts request
 * for the session given at construction, and format_facts turns the answer into a numbered list.
 * Bad input and a failed request come back as different kinds of ToolError, and an empty result is
 * a normal answer.
 */
#include "agent/tools/collab/search_memory.h"

#include <cstdio>

#include "base/utf8.h"

namespace agent::tools::collab {
namespace {

constexpr std::string_view kSearchMemoryDescription =
    "Search this workspace's memory of past conversations: decisions, preferences, people, teams, and projects. "
    "Call this before asking the user something they may already have answered, or before repeating work "
    "from another thread. Do not use it for files in the project (grep / read) or for live public information "
    "(websearch). Personal values are stored and returned as `<<kind::id>>` placeholders: put a placeholder "
    "from the conversation in the query as is to look that value up.";

// Fixed notation with four decimals, rounded or padded: 0.87 gives 0.8700 and 0.123456 gives
// 0.1235.
std::string four_places(double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.4f", value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

const Fields<SearchFactsArgs>& SearchFactsArgs::fields() {
  static const Fields<SearchFactsArgs> table =
      Fields<SearchFactsArgs>()
          .field("query", &SearchFactsArgs::query,
                 "Natural language query for decisions, preferences, people, teams, or projects to recall")
          .field("limit", &SearchFactsArgs::limit, "Maximum number of results to return (default: 10)");
  return table;
}

std::string format_facts(const proto::SearchFactsResponse& response) {
  if (response.results().empty()) return "No memories found.";
  std::string out;
  int n = 0;
  for (const proto::SearchFactResult& result : response.results()) {
    // The line break goes before each entry but the first, so the text has no trailing newline.
    // Two facts, the first scored 0.87, give "1. A (score: 0.8700)", a break, then "2. B".
    if (n > 0) out += '\n';
    out += std::to_string(++n) + ". " + result.fact();
    // Tests presence, not value: a score set to zero is still shown, as 0.0000.
    if (result.has_score()) out += " (score: " + four_places(result.score()) + ")";
  }
  return out;
}

std::string_view SearchFactsTool::description() const { return kSearchMemoryDescription; }

runtime::Task<ToolResult> SearchFactsTool::call(SearchFactsArgs args, llm::ToolCallContext) {
  // The trimmed text serves only this check; the query is sent with its outer whitespace kept.
  if (base::trim(args.query).empty()) co_return std::unexpected(ToolError::msg("query is required"));
  proto::SearchFactsRequest request;
  request.set_session_id(session_id_);
  // Placeholders of personal values travel as the model wrote them.
  request.set_query(std::move(args.query));
  // Without a limit from the model the field stays unset; the tool puts in no default of its own.
  if (args.limit) request.set_limit(*args.limit);
  auto searching = client_.search_facts(std::move(request));
  auto found = co_await std::move(searching);
  if (!found) co_return std::unexpected(ToolError::internal("search_memory: " + found.error().display()));
  co_return format_facts(*found);
}

}  // namespace agent::tools::collab
