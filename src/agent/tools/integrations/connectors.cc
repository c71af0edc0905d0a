/*
 * Turns connector searches and suggestions into manager requests and the text the model reads
 * back. A search forwards the keywords, labels each returned match through the run's
 * ConnectorRunState and renders the list as JSON. A suggestion is checked and normalised first,
 * and only the checked form reaches the card and the recorded tool call. Both paths meet in the id
 * format, a prefix plus a name: the run state builds its sets from it, and validation accepts no
 * other shape.
 */
#include "agent/tools/integrations/connectors.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace agent::tools::integrations {
namespace {

// The four status words explained here are the exact strings ConnectorRunState::status returns, so
// a renamed status has to change in both places. The tests pin the byte length of this text, so a
// wording change also means a new number there.
constexpr std::string_view kSearchConnectorsDescription =
    "Search the integrations and MCP servers available to this workspace, including ones the user has not connected. "
    "Use it when the task needs an app or data source you have no tool for, or when the tools for one are missing. "
    "Search before telling the user you can't do something that an app could do.\n\nPass several keywords: the app's "
    "name and what the user wants to do (`[\"jira\", \"issues\", \"tickets\"]`, `[\"email\", \"gmail\"]`).\n\nEach "
    "result has a `status`:\n- `connected`: already usable in this run. Use its tools; do not suggest it.\n- `off_in_project`: "
    "the user has this connection but switched it off for this project.\n- `needs_reconnect`: its sign-in expired "
    "or failed.\n- `not_connected`: the user would need to connect it.\n\nCall `suggest_connectors` for a result "
    "that is not `connected` and that the task needs. Searching does not grant access to anything.";

// `Done` and `Not now` must stay the same as the option labels in suggestion_card, because the
// model reads the answer by these words. The "up to 3" is plain text and does not follow
// kMaxSuggestions when that constant changes.
constexpr std::string_view kSuggestInTask =
    "Show the user a card to turn on integrations or MCP servers that `search_connectors` found, and pause until "
    "they respond. Depending on each one's state, the card offers to activate it for this project, connect it, or "
    "sign in again. Only the user's click does this; you can't activate or connect anything yourself.\n\nUse it only "
    "when the current task needs the connector. Don't use it for a connector that is already `connected`, for optional "
    "extras, or to advertise connectors. Suggest the best match rather than a list of alternatives (up to 3 when "
    "the task needs several).\n\n`reason` is shown to the user. Say in one short sentence what you will do with it, "
    "e.g. \"Connect Linear so I can file this bug.\"\n\nThe result holds the user's answer. `Done` means the tools "
    "are now available, so continue the task with them. `Not now` means carry on without it, or explain what you "
    "can't do; don't suggest that connector again in this conversation.";

// Chosen by SuggestConnectorsTool::description for larger limits. Its "up to 10" is written out
// too and has to be kept in step with kOnboardingMaxSuggestions by hand.
constexpr std::string_view kSuggestOnboarding =
    "Show the user a card to turn on integrations or MCP servers that `search_connectors` found, and pause until "
    "they respond. Depending on each one's state, the card offers to activate it for this project, connect it, or "
    "sign in again. Only the user's click does this; you can't activate or connect anything yourself.\n\nUse it once "
    "you know what the project needs: list the integrations and MCP servers that would clearly help this project "
    "and are not `connected`, most useful first, in one card (up to 10). Skip ones that are `connected`.\n\n`reason` "
    "is shown to the user. Say in one short sentence what you will do with it, e.g. \"Connect Linear so I can file "
    "this bug.\"\n\nThe result holds the user's answer. `Done` means the tools are now available, so use them to "
    "check what the user named. Whatever it is, carry on with onboarding, and don't suggest the same connectors again.";

constexpr std::string_view kNoMatches = "No matching integrations or MCP servers.";
// Both prefixes serve to build the run state's sets and to check suggested ids. Matching is by
// exact text, so they must equal the prefixes on the ids the manager returns, colon included.
constexpr std::string_view kIntegrationPrefix = "integration:";
constexpr std::string_view kMcpPrefix = "mcp:";
// The wording for a card that may carry many connectors.
constexpr size_t kOnboardingWordingFrom = 4;
// Bounds the schema only. SearchConnectorsTool::call does not count keywords and forwards a longer
// list whole.
constexpr size_t kMaxKeywords = 10;

// Checks the shape of an id, not whether a search returned it. A bare prefix fails because the id
// must be longer than it: "mcp:" is refused and "mcp:a" passes. Case counts, so "MCP:linear" is
// refused.
bool known_id(std::string_view id) {
  for (std::string_view prefix : {kIntegrationPrefix, kMcpPrefix}) {
    if (id.size() > prefix.size() && id.starts_with(prefix)) return true;
  }
  return false;
}

// A non-empty list of at most `max_items` texts; the description follows.
Prop string_list_prop(size_t max_items) {
  return Prop().items({{"type", "string"}}).min_items(1).max_items(static_cast<int64_t>(max_items));
}

// The reason becomes the question of the card, and the ids travel beside it on the same request.
// The ids must already be checked, since nothing is filtered here.
proto::AskUserRequest suggestion_card(const Suggestion& s) {
  proto::AskUserRequest request = single_select_card(s.reason, {"Done", "Not now"});
  for (const std::string& id : s.ids) request.add_connector_ids(id);
  return request;
}

// Writes the arguments from the checked suggestion rather than from what the model sent, so the
// recorded call names the same connectors as the card. For example, " mcp:a" and "mcp:a " end up
// as the single id "mcp:a".
std::string card_arguments(const Suggestion& s) {
  base::Json args = base::Json::object();
  args["ids"] = s.ids;
  args["reason"] = s.reason;
  return base::to_compact(args);
}

}  // namespace

// A null catalog adds no integrations. The prefix depends on the source and not on the name: a
// catalog key "mcp_files" becomes "integration:mcp_files". A server named in both lists lands in
// both sets, and status settles which one counts.
ConnectorRunState::ConnectorRunState(const ActionCatalog* catalog, const std::vector<std::string>& connected_mcp,
                                     const std::vector<std::string>& unavailable_mcp) {
  if (catalog) {
    for (const auto& [provider, actions] : *catalog) connected_.insert(std::string(kIntegrationPrefix) + provider);
  }
  for (const std::string& name : connected_mcp) connected_.insert(std::string(kMcpPrefix) + name);
  for (const std::string& name : unavailable_mcp) reconnect_.insert(std::string(kMcpPrefix) + name);
}

// The order of the tests is the precedence. What the run can use wins over everything, so a match
// flagged off_in_project that is in the connected set still reads "connected", and a broken server
// reads "needs_reconnect" whatever its flag. The returned views point at string literals and stay
// valid after the state is gone.
std::string_view ConnectorRunState::status(const proto::ConnectorMatch& match) const {
  if (connected_.contains(match.id())) return "connected";
  if (reconnect_.contains(match.id())) return "needs_reconnect";
  if (match.off_in_project()) return "off_in_project";
  return "not_connected";
}

std::string render_matches(const std::vector<proto::ConnectorMatch>& matches, const ConnectorRunState& state) {
  if (matches.empty()) return std::string(kNoMatches);
  // Each status is worked out once and kept beside its match, for both the ordering and the
  // output. The pointers refer into `matches`, so that vector must stay unchanged until the JSON
  // is built.
  std::vector<std::pair<const proto::ConnectorMatch*, std::string_view>> pairs;
  for (const auto& m : matches) pairs.emplace_back(&m, state.status(m));
  // Switched off for this project goes last; the manager's order otherwise.
  std::stable_partition(pairs.begin(), pairs.end(), [](const auto& p) { return p.second != "off_in_project"; });
  base::Json out = base::Json::array();
  for (const auto& [m, status] : pairs) {
    base::Json entry = base::Json::object();
    // Text from the manager is repaired before it goes into JSON, which has to be valid UTF-8; the
    // status is one of our own literals and needs no repair. The tests expect the keys in the
    // order they are set here.
    entry["id"] = base::make_valid_utf8(m->id());
    entry["name"] = base::make_valid_utf8(m->name());
    entry["description"] = base::make_valid_utf8(m->description());
    entry["status"] = status;
    out.push_back(std::move(entry));
  }
  return base::to_compact(out);
}

const Fields<SearchConnectorsArgs>& SearchConnectorsArgs::fields() {
  static const Fields<SearchConnectorsArgs> table = Fields<SearchConnectorsArgs>().field(
      "keywords", &SearchConnectorsArgs::keywords,
      string_list_prop(kMaxKeywords).describe("App names and what the user wants to do, in English."), kRequiredList);
  return table;
}

// One table is shared by every instance of the tool, so the `ids` bound in it is the smaller
// limit. An instance with another limit replaces the number in its own copy, in shared_schema.
const Fields<SuggestConnectorsArgs>& SuggestConnectorsArgs::fields() {
  static const Fields<SuggestConnectorsArgs> table =
      Fields<SuggestConnectorsArgs>()
          .field("ids", &SuggestConnectorsArgs::ids,
                 string_list_prop(kMaxSuggestions).describe("Connector ids from search_connectors."), kRequiredList)
          .field("reason", &SuggestConnectorsArgs::reason,
                 Prop()
                     .max_length(kMaxReasonChars)
                     .describe("One short sentence, shown to the user, on what you will do with it."));
  return table;
}

// The first failure is the one reported: ids are checked in order, then their number, then the
// reason. With no ids and no reason the answer is "ids must not be empty". `limit` is the calling
// tool's own, so the same four ids fail at 3 and pass at 10.
std::expected<Suggestion, ToolError> validate_suggestion(const SuggestConnectorsArgs& args, size_t limit) {
  Suggestion s;
  for (const std::string& raw : args.ids) {
    std::string id(base::trim(raw));
    if (!known_id(id)) {
      return std::unexpected(
          ToolError::msg("unknown connector id " + base::quoted_literal(id) + ": use an id from search_connectors"));
    }
    // Duplicates are found after trimming and the first occurrence keeps its place. They are
    // dropped before the count below, so repeating an id does not use up the limit.
    if (std::find(s.ids.begin(), s.ids.end(), id) == s.ids.end()) s.ids.push_back(std::move(id));
  }
  if (s.ids.empty()) return std::unexpected(ToolError::msg("ids must not be empty"));
  if (s.ids.size() > limit) {
    return std::unexpected(ToolError::msg("suggest at most " + std::to_string(limit) + " connectors; got " +
                                          std::to_string(s.ids.size())));
  }
  s.reason = std::string(base::trim(args.reason));
  if (s.reason.empty()) return std::unexpected(ToolError::msg("reason is required"));
  // Counts Unicode scalars and not bytes: 200 times "ü" is 400 bytes in UTF-8 and still passes,
  // while 201 letters are refused.
  if (base::count_scalars(s.reason) > kMaxReasonChars) {
    return std::unexpected(ToolError::msg("reason must be at most " + std::to_string(kMaxReasonChars) + " characters"));
  }
  return s;
}

std::string_view SearchConnectorsTool::description() const { return kSearchConnectorsDescription; }

runtime::Task<ToolResult> SearchConnectorsTool::call(SearchConnectorsArgs args, llm::ToolCallContext) {
  proto::SearchConnectorsRequest request;
  // Sent as given: the schema bounds the list for the model.
  for (const std::string& k : args.keywords) request.add_keywords(k);
  request.set_user_id(user_id_);
  request.set_project_id(project_id_);
  auto searching = client_.search_connectors(std::move(request));
  base::Result<proto::SearchConnectorsResult> answer = co_await std::move(searching);
  // A failed request becomes an error result with the tool's name in front. An answer without
  // matches is a success and gets its own sentence from render_matches.
  if (!answer) co_return std::unexpected(ToolError::internal("search_connectors: " + answer.error().display()));
  const std::vector<proto::ConnectorMatch> matches(answer->connectors().begin(), answer->connectors().end());
  // The state is dereferenced without a test, so the tool must be constructed with a non-null
  // pointer.
  co_return render_matches(matches, *state_);
}

// The threshold sits just above the in-task limit of 3: a tool built with 3 gets the in-task text,
// one built with 4 or 10 the onboarding text.
std::string_view SuggestConnectorsTool::description() const {
  return max_suggestions_ >= kOnboardingWordingFrom ? kSuggestOnboarding : kSuggestInTask;
}

// Works on a copy, so writing this instance's limit leaves the shared field table alone.
// validate_suggestion receives the same max_suggestions_, which keeps the advertised bound and the
// enforced one equal.
llm::SharedSchema SuggestConnectorsTool::shared_schema() const {
  base::Json schema = SuggestConnectorsArgs::fields().schema();
  schema["properties"]["ids"]["maxItems"] = max_suggestions_;
  return llm::make_schema(std::move(schema));
}

// Validation comes before anything is sent, so a refused suggestion shows no card and pauses
// nothing. The result of a shown card is whatever ask_card_and_pause makes of the user's answer.
runtime::Task<ToolResult> SuggestConnectorsTool::call(SuggestConnectorsArgs args, llm::ToolCallContext) {
  auto checked = validate_suggestion(args, max_suggestions_);
  if (!checked) co_return std::unexpected(checked.error());
  proto::AskUserRequest request = suggestion_card(*checked);
  CardCall call = card_call("suggest_connectors", card_arguments(*checked));
  auto asking = ask_card_and_pause(std::move(request), run_, std::move(call));
  co_return co_await std::move(asking);
}

}  // namespace agent::tools::integrations
