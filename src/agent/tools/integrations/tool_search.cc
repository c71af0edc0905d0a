/*
 * Answers lookups from the in-memory action catalog, by exact name or by keywords. For `select`,
 * call() cleans the requests, indexes the providers they name and renders each action or a "not
 * found" hint; for `query`, it splits the text into words, scores the actions and renders the
 * best. Both paths show an action through render_action and may run in the same call. The index
 * and the match lists hold pointers into the catalog, so it must stay alive and unchanged while
 * they are in use.
 */
#include "agent/tools/integrations/tool_search.h"

#include <utf8proc.h>
#include <algorithm>
#include <set>

#include "agent/tools/integrations/schema_render.h"
#include "base/utf8.h"

namespace agent::tools::integrations {
namespace {

constexpr size_t kMaxSuggestions = 5;
// Of at most 10 matches, the first 3 can be shown with schemas and the others take one line each.
constexpr size_t kMaxMatches = 10;
constexpr size_t kFullMatches = 3;
constexpr size_t kSummaryChars = 120;

// The 20 is written by hand here and in the `select` description below, while normalize_requests
// checks kMaxSelect; change them together.
constexpr std::string_view kDescription =
    "Find connected integration and MCP actions and get their input fields and return type. `select` looks up "
    "exact actions — put every action you are about to use in ONE call (up to 20, across providers). `query` "
    "searches action names and descriptions by keywords when you don't know the name; pass `provider` with it "
    "when you know which service has the action. Needed before `run_tool` unless the action's inputs are already "
    "in this conversation, and before wiring ACTION nodes in a flow. Lookup only — this does not run anything. "
    "Flow-catalog `mcp-<id>` tools and flow node types (HTTP, CODE) are in `flows` `action=catalog`.";

// Map keys and the lookups into them both go through this, so changing the folding on one side
// alone would make names unfindable.
std::string lower(std::string_view s) { return base::to_lower(s); }

// Removes one leading prefix, matched in its exact case, so that a prefixed provider name compares
// equal to a catalog name without it.
std::string strip_internal(std::string_view provider) {
  if (provider.starts_with(kInternalPrefix)) {
    return std::string(provider.substr(kInternalPrefix.size()));
  }
  return std::string(provider);
}

std::string quoted_names(const std::vector<proto::Action>& actions) {
  if (actions.empty()) return "none listed";
  std::vector<std::string> names;
  for (const auto& a : actions) names.push_back("`" + a.name() + "`");
  return base::join(names, ", ");
}

// Keeps the first sentence or line, whichever ends sooner: "Posts a message. Needs a channel."
// gives "Posts a message", with its full stop dropped.
std::string summary_of(const proto::Action& action) {
  std::string_view text = base::trim(action.description());
  if (size_t cut = text.find(". "); cut != std::string_view::npos) text = text.substr(0, cut);
  if (size_t cut = text.find('\n'); cut != std::string_view::npos) text = text.substr(0, cut);
  text = base::trim(text);
  if (base::count_scalars(text) > kSummaryChars) {
    // Trailing spaces go before the ellipsis, so a cut right after a word leaves no gap. The
    // ellipsis comes on top of the 120 characters.
    return std::string(base::trim_end(base::prefix_chars(text, kSummaryChars))) + "…";
  }
  return std::string(text);
}

// Accepts a prefix in either direction, so "issue" finds "issues" and the reverse. Both words need
// at least 3 bytes for that; otherwise "is" would match "issue".
bool word_matches(const std::string& query, const std::string& word) {
  if (query == word) return true;
  if (query.size() < 3 || word.size() < 3) return false;
  return query.starts_with(word) || word.starts_with(query);
}

bool any_matches(const std::string& query, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& w) { return word_matches(query, w); });
}

}  // namespace

// The provider enum is left empty here because this table is static; shared_schema fills in the
// connected providers.
const Fields<ActionRefArgs>& ActionRefArgs::fields() {
  static const Fields<ActionRefArgs> table =
      Fields<ActionRefArgs>()
          .field("provider", &ActionRefArgs::provider,
                 Prop()
                     .enumerate(std::span<const std::string_view>())
                     .describe("Connected provider, as listed in `run_tool` (an integration or `mcp_<server>`)."))
          .field("name", &ActionRefArgs::name, "Action name exactly as listed in `run_tool` (e.g. post-message).");
  return table;
}

// `select` embeds the ActionRefArgs schema as its items. shared_schema reaches into this structure
// by key, so renaming `select` or `provider` means changing it there too.
const Fields<ToolSearchArgs>& ToolSearchArgs::fields() {
  static const Fields<ToolSearchArgs> table =
      Fields<ToolSearchArgs>()
          .field("select", &ToolSearchArgs::select,
                 Prop()
                     .describe("Exact actions to look up, all in one call (max 20). Entries may span providers.")
                     .max_items(kMaxSelect)
                     .items(ActionRefArgs::fields().schema()))
          .field("query", &ToolSearchArgs::query,
                 "Keywords to search action names and descriptions, e.g. \"create issue\". Returns the best matches; "
                 "the top ones with their schemas.")
          .field("provider", &ToolSearchArgs::provider,
                 Prop()
                     .enumerate(std::span<const std::string_view>())
                     .describe("Limits `query` to this provider (an integration or `mcp_<server>`). Pass it whenever "
                               "you know the service, e.g. a tagged connection. Alone, it lists the provider's action "
                               "names."));
  return table;
}

// Splits at characters that are not letters or digits, and where a capital follows a lowercase
// letter or digit: "createIssue2Comment" gives create, issue2, comment. A run of capitals stays
// together, so "HTTPServer" becomes "httpserver".
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  // What the previous kept character was, for the camel-case split.
  bool previous_lower_or_digit = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // decode_utf8 moves `pos` forward; nothing else in the loop does.
    const char32_t cp = base::decode_utf8(text, pos);
    if (!base::is_alphanumeric(cp)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has no defined content, so it is cleared before reuse.
      current.clear();
      previous_lower_or_digit = false;
      continue;
    }
    const bool upper = utf8proc_isupper(static_cast<utf8proc_int32_t>(cp));
    if (upper && previous_lower_or_digit && !current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
    // Taken from the character as written, as is the split test above; lowercasing comes last
    // because it would erase the difference both depend on.
    previous_lower_or_digit = utf8proc_islower(static_cast<utf8proc_int32_t>(cp)) || (cp >= '0' && cp <= '9');
    std::string one;
    base::append_utf8(one, cp);
    current += base::to_lower(one);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Keeps the order of the requests. One entry with a blank provider or name refuses the whole call,
// so no partial list comes out.
std::expected<std::vector<ActionRequest>, ToolError> normalize_requests(const std::vector<ActionRefArgs>& select) {
  // Counted before duplicates are removed, so repeated entries use up the limit too.
  if (select.size() > kMaxSelect) {
    return std::unexpected(ToolError::msg("select max is " + std::to_string(kMaxSelect) + " per call; got " +
                                          std::to_string(select.size())));
  }
  std::vector<ActionRequest> out;
  std::set<std::string> seen;
  for (const auto& entry : select) {
    std::string provider = strip_internal(base::trim(entry.provider));
    std::string name(base::trim(entry.name));
    if (provider.empty() || name.empty()) {
      return std::unexpected(ToolError::msg("each selected action requires non-empty provider and name"));
    }
    // Duplicates are found without regard to case, and the first spelling is the one kept and
    // shown. The key is built before the strings are moved out below.
    if (!seen.insert(lower(provider) + "::" + lower(name)).second) continue;
    out.push_back({std::move(provider), std::move(name)});
  }
  return out;
}

// Indexes only the providers that some request names, so the rest of the catalog is not walked
// action by action. Both levels are keyed by lowercase names.
RequestedProviders by_provider(const ActionCatalog& catalog, const std::vector<ActionRequest>& requests) {
  RequestedProviders out;
  for (const auto& [provider, actions] : catalog) {
    const bool named = std::any_of(requests.begin(), requests.end(),
                                   [&](const ActionRequest& r) { return equals_ascii_ci(r.provider, provider); });
    if (!named) continue;
    auto& entry = out[lower(provider)];
    // Stores the address of the catalog's own action, not a copy. If two names differ only in
    // case, the later one takes the place.
    for (const auto& a : actions) entry[lower(a.name())] = &a;
  }
  return out;
}

// The Input section ends in a blank line, and so does the Returns section when there is one, so
// rendered actions can be joined directly; callers trim the end.
std::string render_action(const proto::Action& action) {
  std::string out = "## " + action.provider() + "/" + action.name() + "\n";
  const std::string_view description = base::trim(action.description());
  if (!description.empty()) out += std::string(description) + "\n";
  write_skill_input_section(out, action.input_schema());
  write_skill_returns_section(out, action.name(), action.output_schema(), kReturnsDepth, kReturnsCap);
  return out;
}

// Scores each action by how many pieces of the wanted name it contains. For "create-new-ticket"
// the pieces are create, new and ticket, so "create-ticket" scores 2 and "create-issue" 1.
std::vector<std::string> suggest_names(const RequestedProviders& map, std::string_view provider,
                                       std::string_view name) {
  auto it = map.find(lower(provider));
  if (it == map.end()) return {};
  std::vector<std::string> pieces;
  std::string piece;
  // The added "-" closes the last piece, which would otherwise never be stored.
  for (char c : lower(name) + "-") {
    if (c == '-' || c == '_' || c == ' ' || c == '.') {
      // Pieces under 3 bytes are dropped, as they would be found inside too many names.
      if (piece.size() >= 3) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  std::vector<std::pair<size_t, std::string>> scored;
  for (const auto& [lowered, action] : it->second) {
    size_t score = 0;
    for (const auto& p : pieces) score += lower(action->name()).find(p) != std::string::npos ? 1 : 0;
    if (score > 0) scored.emplace_back(score, action->name());
  }
  // Highest score first, then by name, so the same request gives the same suggestions.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < kMaxSuggestions; ++i) out.push_back("`" + scored[i].second + "`");
  return out;
}

// Writes the found actions in request order, then the names left out for space, then the missing
// ones. An empty request list gives "No actions resolved."
std::string render_response(const std::vector<ActionRequest>& requests, const RequestedProviders& map,
                            const std::vector<std::string>& connected) {
  std::string out;
  std::vector<std::string> not_rendered;
  std::vector<const ActionRequest*> missing;
  for (const auto& request : requests) {
    const proto::Action* action = nullptr;
    if (auto p = map.find(lower(request.provider)); p != map.end()) {
      if (auto a = p->second.find(lower(request.name)); a != p->second.end()) action = a->second;
    }
    if (!action) {
      missing.push_back(&request);
    } else if (out.size() < kResponseBudget) {
      // The budget is tested before an action is added, so the last one may run past it. From then
      // on the size stays put in this loop, and each later action that was found is only named.
      out += render_action(*action);
    } else {
      not_rendered.push_back(request.provider + "/" + request.name);
    }
  }
  if (!not_rendered.empty()) {
    out += "_Response limit reached. Not rendered: " + base::join(not_rendered, ", ") +
           ". Ask for them in a follow-up tool_search call._\n\n";
  }
  bool unconnected = false;
  for (const ActionRequest* request : missing) {
    out += "## " + request->provider + "/" + request->name + "\n\nNot found.";
    const std::vector<std::string> suggestions = suggest_names(map, request->provider, request->name);
    auto p = map.find(lower(request->provider));
    // With actions known for the provider, the name is what is wrong, so the reply stays with
    // names. Otherwise the provider itself is the problem, and the code below explains that.
    if (p != map.end() && !p->second.empty()) {
      if (!suggestions.empty()) {
        out += " Closest names in `" + request->provider + "`: " + base::join(suggestions, ", ") +
               ". Use the name exactly as `run_tool` lists it.\n\n";
      } else {
        out += " `" + request->provider +
               "` has no action with that name. Use a name exactly as `run_tool` lists it, or search with `query`.\n\n";
      }
      continue;
    }
    unconnected = true;
    // A dash marks a flow-catalog tool, whereas connected servers are written with an underscore,
    // as in `mcp_<server>`. The reply points to the tool that does hold these.
    if (lower(request->provider).starts_with("mcp-")) {
      out += " `mcp-` flow-catalog tools have no schema here: use `flows` `action=catalog` with `providers: [\"" +
             request->provider + "/" + request->name + "\"]`.\n\n";
    } else {
      out += " `" + request->provider + "` is not connected.\n\n";
    }
  }
  // Written once after all missing entries, however many providers were not connected.
  if (unconnected) {
    out += connected.empty() ? std::string("Nothing is connected, so no action schemas exist.")
                             : "Connected providers: " + join_capped(connected, ", ") + ".";
    out +=
        " Flow-catalog `mcp-<id>` tools and flow nodes (HTTP, CODE, WEBFETCH, …) are in `flows` "
        "`action=catalog`. Don't look these providers up again.\n\n";
  }
  if (out.empty()) return "No actions resolved.";
  return std::string(base::trim_end(out));
}

// Expects lowercase query words, as words() returns them. A word repeated in the query is scored
// again each time.
std::vector<const proto::Action*> search(const std::vector<const proto::Action*>& candidates,
                                         const std::vector<std::string>& query_words) {
  struct Prepared {
    const proto::Action* action;
    std::vector<std::string> name;
    std::vector<std::string> provider;
    std::string description;
    size_t score = 0;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(candidates.size());
  for (const proto::Action* a : candidates) {
    // Names are split and descriptions lowercased once per candidate, ahead of the loop over the
    // query words.
    prepared.push_back({a, words(a->name()), words(a->provider()), lower(a->description())});
  }
  const size_t n = prepared.size();
  for (const std::string& q : query_words) {
    size_t holders = 0;
    for (const auto& p : prepared) holders += any_matches(q, p.name) ? 1 : 0;
    // A word held by at least 3 names and by more than a quarter of them tells little, so a name
    // hit drops from 3 points to 1. With 10 candidates, 3 holders are enough (12 > 10); with 12
    // they are not (12 > 12 fails).
    const bool common = holders >= 3 && 4 * holders > n;
    for (auto& p : prepared) {
      // If "create" is common and "issue" is not, "create-issue" gets 1 + 3 = 4 from its name,
      // ahead of "create-page" with 1. A provider hit adds 2, and a description hit, which may
      // fall inside a longer word, adds 1.
      if (any_matches(q, p.name)) p.score += common ? 1 : 3;
      if (any_matches(q, p.provider)) p.score += 2;
      if (p.description.find(q) != std::string::npos) p.score += 1;
    }
  }
  std::vector<Prepared*> kept;
  for (auto& p : prepared) {
    // Points into `prepared`, which must not grow or be reordered from here on; only the pointers
    // are sorted.
    if (p.score > 0) kept.push_back(&p);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Prepared* a, const Prepared* b) {
    // Equal scores are ordered by provider, then by name, so the result does not depend on the
    // order of the candidates unless both are equal.
    if (a->score != b->score) return a->score > b->score;
    if (a->action->provider() != b->action->provider()) return a->action->provider() < b->action->provider();
    return a->action->name() < b->action->name();
  });
  std::vector<const proto::Action*> out;
  for (size_t i = 0; i < kept.size() && i < kMaxMatches; ++i) out.push_back(kept[i]->action);
  return out;
}

// With a filter only that provider's actions are candidates; without one, the whole catalog is.
// The reply for no matches depends on whether a filter and a query were given.
std::string render_query(std::string_view query, const ActionCatalog& catalog,
                         const std::vector<std::string>& connected, const std::optional<std::string>& filter) {
  const std::string provider_list = connected.empty() ? std::string("none") : join_capped(connected, ", ");
  std::vector<const proto::Action*> candidates;
  // Points at the catalog's own entry, so the spelling shown later is the catalog's and not the
  // caller's. It stays null when there is no filter.
  const std::pair<const std::string, std::vector<proto::Action>>* filtered = nullptr;
  if (filter) {
    for (const auto& entry : catalog) {
      if (equals_ascii_ci(entry.first, *filter)) {
        filtered = &entry;
        break;
      }
    }
    if (!filtered) return "`" + *filter + "` is not connected. Connected providers: " + provider_list + ".";
    for (const auto& a : filtered->second) candidates.push_back(&a);
  } else {
    for (const auto& [p, actions] : catalog) {
      for (const auto& a : actions) candidates.push_back(&a);
    }
  }
  std::vector<std::string> query_words;
  for (std::string& w : words(query)) {
    // Drops one-byte words such as "a". The size is in bytes, so a single character outside ASCII
    // is kept.
    if (w.size() >= 2) query_words.push_back(std::move(w));
  }
  std::vector<const proto::Action*> matches;
  // A query with no usable word skips the search and is answered like one that matched nothing.
  if (!query_words.empty()) matches = search(candidates, query_words);
  if (matches.empty()) {
    if (!filtered) {
      return "No action matches \"" + std::string(query) + "\". Connected providers: " + provider_list +
             ". Try other keywords, or `select` a name listed in `run_tool`.";
    }
    // The query found nothing here, so the provider's full list of names is offered. With no query
    // at all, the list below is the answer that was asked for.
    if (!query.empty()) {
      return "Nothing in `" + filtered->first + "` matches \"" + std::string(query) +
             "\". Its actions: " + quoted_names(filtered->second) +
             ". `select` one, or drop `provider` to search everything.";
    }
    return "`" + filtered->first + "` actions: " + quoted_names(filtered->second) + ". `select` the ones you need.";
  }
  std::string out;
  std::vector<std::string> lines;
  for (size_t i = 0; i < matches.size(); ++i) {
    const proto::Action& a = *matches[i];
    // Matches come best first, so the schemas go to the strongest ones. If the budget is used up
    // early, even a top match becomes a single line.
    if (i < kFullMatches && out.size() < kResponseBudget) {
      out += render_action(a) + "\n";
      continue;
    }
    const std::string summary = summary_of(a);
    lines.push_back("- " + a.provider() + "/" + a.name() + (summary.empty() ? "" : " — " + summary));
  }
  if (!lines.empty()) {
    out += "Other matches (`select` any of these to get their inputs):\n" + base::join(lines, "\n");
  }
  return std::string(base::trim_end(out));
}

std::string_view ToolSearchTool::description() const { return kDescription; }

// Works on its own copy of the schema, so the static table keeps its empty enums and each tool
// shows the providers of its own catalog.
llm::SharedSchema ToolSearchTool::shared_schema() const {
  base::Json providers = base::Json::array();
  for (const auto& [p, actions] : *catalog_) providers.push_back(p);
  base::Json schema = ToolSearchArgs::fields().schema();
  // This path must match the tables above, because operator[] would create a missing level without
  // complaint. The list is copied here and moved only in the next line, so the two must stay in
  // this order.
  schema["properties"]["select"]["items"]["properties"]["provider"]["enum"] = providers;
  schema["properties"]["provider"]["enum"] = std::move(providers);
  // Every field may be absent.
  schema.erase("required");
  return llm::make_schema(std::move(schema));
}

// Runs `select` first and adds the query result below it when both are given. `provider` limits
// only the query, so beside a `select` without a query it has no effect.
runtime::Task<ToolResult> ToolSearchTool::call(ToolSearchArgs args, llm::ToolCallContext) {
  std::vector<std::string> connected;
  for (const auto& [p, actions] : *catalog_) connected.push_back(p);
  const std::string query(base::trim(args.query.value_or("")));
  std::optional<std::string> filter;
  if (args.provider) {
    std::string_view p = base::trim(*args.provider);
    // A blank provider leaves the filter unset, so it searches everything and is not reported as
    // unconnected.
    if (!p.empty()) filter = strip_internal(p);
  }
  if (!args.select.empty()) {
    auto requests = normalize_requests(args.select);
    if (!requests) co_return std::unexpected(std::move(requests.error()));
    const RequestedProviders map = by_provider(*catalog_, *requests);
    std::string out = render_response(*requests, map, connected);
    if (!query.empty()) out += "\n\n" + render_query(query, *catalog_, connected, filter);
    co_return out;
  }
  // A provider alone is enough: render_query then gets an empty query and lists that provider's
  // action names.
  if (!query.empty() || filter) co_return render_query(query, *catalog_, connected, filter);
  co_return std::unexpected(ToolError::msg("pass `select` (exact actions) or `query` (keywords)"));
}

}  // namespace agent::tools::integrations
