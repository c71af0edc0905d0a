/*
 * Turns a web search or page fetch into one request to the workspace manager, and the reply into
 * plain text. A call rejects a blank argument, builds a request carrying the tool's session id,
 * awaits the client and hands the reply to a formatter; a client failure becomes a ToolError
 * prefixed with the tool's name. The field tables tie argument names to struct members and their
 * descriptions. Requests are built afresh per call, so overlapping calls share only the client and
 * the session id.
 */
#include "agent/tools/web/web_tools.h"

#include "base/utf8.h"

namespace agent::tools::web {
namespace {

// Mentions webfetch by name, so it has to change together with WebFetchTool::name().
constexpr std::string_view kWebSearchDescription =
    "Search the web and return the top results (title, URL, snippet). Use for finding documentation, current "
    "information, or URLs to then fetch with webfetch. Returns up to num_results results. Set `category` to "
    "narrow the search to a specialized Exa index.";

// The category names are listed only in this text; call() forwards whatever string it is given.
constexpr std::string_view kCategoryDescription =
    "Optional Exa category hint that routes the query through a specialized index. One of: \"general\" "
    "(default, no filter), \"company\", \"research paper\", \"news\", \"personal site\", \"financial report\", "
    "\"people\", \"pdf\", \"tweet\", \"github\", \"linkedin\". Pick the category that best matches the "
    "information being sought.";

constexpr std::string_view kWebFetchDescription =
    "Fetch a URL and return the page content as clean Markdown (after JavaScript execution). Use for "
    "documentation, articles, blogs, or any web page the user references or that you discover. Returns the "
    "rendered markdown; very large pages may be truncated.";

}  // namespace

const Fields<WebSearchArgs>& WebSearchArgs::fields() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Fields<WebSearchArgs> table =
      Fields<WebSearchArgs>()
          .field("query", &WebSearchArgs::query, "Natural language search query.")
          .field("num_results", &WebSearchArgs::num_results, "Maximum number of results to return. Default 10, max 20.")
          .field("category", &WebSearchArgs::category, kCategoryDescription)
          // The array form names all three values, nulls included.
          .exact_array_length();
  return table;
}

const Fields<WebFetchArgs>& WebFetchArgs::fields() {
  static const Fields<WebFetchArgs> table =
      Fields<WebFetchArgs>().field("url", &WebFetchArgs::url, "Absolute http(s) URL to fetch.");
  return table;
}

std::string format_search_results(const proto::WebSearchResponse& response) {
  // Finding nothing is a success with its own text, not a ToolError.
  if (response.results().empty()) return "No results found.";
  std::string out;
  int n = 0;
  for (const proto::WebSearchResult& hit : response.results()) {
    // Here n still counts the hits already written, so the first gets no gap. Hits A and B at u
    // and v, without snippets, give "1. A\n   u\n\n2. B\n   v".
    if (n > 0) out += "\n\n";
    out += std::to_string(++n) + ". " + hit.title();
    out += "\n   " + hit.url();
    if (!hit.snippet().empty()) out += "\n   " + hit.snippet();
  }
  return out;
}

std::string format_fetched_page(const proto::WebFetchResponse& response) {
  std::string out = "URL: " + response.url() + "\n";
  // Without a title this line drops out but the blank line stays: url u and markdown x give "URL:
  // u\n\nx".
  if (!response.title().empty()) out += "Title: " + response.title() + "\n";
  out += "\n";
  out += response.markdown();
  return out;
}

// A view of a constant with static storage, so it stays valid even after the tool is gone.
std::string_view WebSearchTool::description() const { return kWebSearchDescription; }
std::string_view WebFetchTool::description() const { return kWebFetchDescription; }

runtime::Task<ToolResult> WebSearchTool::call(WebSearchArgs args, llm::ToolCallContext) {
  // A query of nothing but whitespace counts as missing too, and no request is sent.
  if (base::trim(args.query).empty()) co_return std::unexpected(ToolError::msg("query is required"));
  proto::WebSearchRequest request;
  // Copied, not moved, because the same tool object serves later calls.
  request.set_session_id(session_id_);
  // The service reads the query as written; the trim above is only the test.
  request.set_query(std::move(args.query));
  // An unset option is left off the request; no default is filled in here.
  if (args.num_results) request.set_num_results(*args.num_results);
  if (args.category) request.set_category(std::move(*args.category));
  auto searching = client_.websearch(std::move(request));
  auto found = co_await std::move(searching);
  if (!found) co_return std::unexpected(ToolError::msg("websearch: " + found.error().display()));
  co_return format_search_results(*found);
}

runtime::Task<ToolResult> WebFetchTool::call(WebFetchArgs args, llm::ToolCallContext) {
  if (base::trim(args.url).empty()) co_return std::unexpected(ToolError::msg("url is required"));
  proto::WebFetchRequest request;
  request.set_session_id(session_id_);
  // Sent as given: the manager's fetcher parses it and decides which schemes
  // and addresses it will reach.
  request.set_url(std::move(args.url));
  auto fetching = client_.webfetch(std::move(request));
  auto fetched = co_await std::move(fetching);
  // Must come before the dereference below, since a response exists only on success.
  if (!fetched) co_return std::unexpected(ToolError::msg("webfetch: " + fetched.error().display()));
  co_return format_fetched_page(*fetched);
}

std::shared_ptr<AgentTool> make_websearch(manager::WorkspaceManagerClient client, std::string session_id) {
  return std::make_shared<WebSearchTool>(std::move(client), std::move(session_id));
}

std::shared_ptr<AgentTool> make_webfetch(manager::WorkspaceManagerClient client, std::string session_id) {
  return std::make_shared<WebFetchTool>(std::move(client), std::move(session_id));
}

}  // namespace agent::tools::web
