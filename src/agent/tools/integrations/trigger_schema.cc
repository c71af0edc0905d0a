/*
 * Turns a model's list of provider and event id pairs into one text answer holding the matching
 * catalog entries and naming the misses. The arguments are trimmed, checked and deduplicated
 * before the first lookup; then each distinct provider is asked once and its triggers go into a
 * table under lower-cased ids. Requests are matched against these tables in request order.
 * Requests, tables and miss texts meet only through lower-cased keys, so a key stored with
 * capitals would not be found.
 */
#include "agent/tools/integrations/trigger_schema.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "llm/tool_arguments.h"

namespace agent::tools::integrations {
namespace {

constexpr std::string_view kDescription =
    "Fetch input_schema (filters/poll params) and output_schema (event payload for {{ trigger.input.* }}) for one or "
    "more integration event triggers from the connected catalog. Call this before updating the TRIGGER to type "
    "integration or wiring event fields. Lookup only — does not subscribe or run anything. `name` is the catalog "
    "event id (e.g. new-issue), not the display label. Not for `mcp-` providers: test those with `flows` "
    "`action=test_trigger`.";

// The catalog id becomes `name`, because that is what the model must pass as trigger_ref.name; the
// display name moves to `label`. The plain texts go through UTF-8 repair here, while the two
// schemas get theirs in parse_schema_bytes.
base::Json trigger_entry(const proto::Trigger& t) {
  base::Json entry = base::Json::object();
  entry["provider"] = base::make_valid_utf8(t.provider());
  entry["name"] = base::make_valid_utf8(t.id());
  entry["label"] = base::make_valid_utf8(t.name());
  entry["description"] = base::make_valid_utf8(t.description());
  entry["delivery"] = base::make_valid_utf8(t.delivery());
  entry["input_schema"] = parse_schema_bytes(t.input_schema());
  entry["output_schema"] = parse_schema_bytes(t.output_schema());
  return entry;
}

}  // namespace

const Fields<TriggerRefArgs>& TriggerRefArgs::fields() {
  static const Fields<TriggerRefArgs> table =
      Fields<TriggerRefArgs>()
          .field("provider", &TriggerRefArgs::provider,
                 Prop().enumerate(std::span<const std::string_view>()).describe("Connected integration provider."))
          .field("name", &TriggerRefArgs::name, "Catalog event id used as trigger_ref.name (e.g. new-issue).");
  return table;
}

const Fields<GetTriggerSchemaArgs>& GetTriggerSchemaArgs::fields() {
  // The item limits here only inform the model through the schema. An empty or oversized list can
  // still reach call(), which checks both bounds again.
  static const Fields<GetTriggerSchemaArgs> table = Fields<GetTriggerSchemaArgs>().field(
      "triggers", &GetTriggerSchemaArgs::triggers,
      Prop()
          .describe("Triggers to look up (max 20). Each entry is provider + catalog event id from the compact trigger "
                    "list.")
          .min_items(1)
          .max_items(kMaxTriggers)
          .items(TriggerRefArgs::fields().schema()),
      kRequiredList);
  return table;
}

base::Json parse_schema_bytes(std::string_view bytes) {
  if (bytes.empty()) return base::Json::object();
  // A schema nested past the cap would be written out by recursion; it is
  // passed on as its text instead.
  auto parsed = llm::parse_bounded(bytes, llm::JsonReading::Lenient, kTriggerSchemaDepth);
  // This tests whether parsing succeeded, not the value, so the bytes `null` come back as JSON
  // null and not as the text "null".
  if (parsed) return std::move(*parsed);
  return base::Json(base::make_valid_utf8(bytes));
}

std::string trigger_miss_message(const std::vector<TriggerRefArgs>& misses, const KnownTriggerIds& known) {
  std::vector<std::string> lines;
  for (const TriggerRefArgs& miss : misses) {
    auto it = known.find(base::to_lower(miss.provider));
    // A provider that was looked up but returned no triggers has an empty set in `known`; it gets
    // the same text as a provider that is absent.
    if (it != known.end() && !it->second.empty()) {
      std::vector<std::string> ids;
      for (const std::string& id : it->second) {
        // With 25 known ids only the first 20 in byte order are listed, which bounds the length of
        // the line.
        if (ids.size() == kMissIdsShown) break;
        ids.push_back(id);  // the set is in byte order
      }
      lines.push_back(miss.provider + "/" + miss.name + ": no such event id. `" + miss.provider +
                      "` event ids: " + base::join(ids, ", "));
    } else {
      lines.push_back(miss.provider + "/" + miss.name + ": `" + miss.provider +
                      "` has no integration triggers. For an `mcp-` provider, use `flows` `action=test_trigger` with "
                      "a tool from its `mcp_trigger_tools`.");
    }
  }
  return "trigger(s) not found:\n" + base::join(lines, "\n");
}

std::string_view GetTriggerSchemaTool::description() const { return kDescription; }

llm::SharedSchema GetTriggerSchemaTool::shared_schema() const {
  base::Json schema = GetTriggerSchemaArgs::fields().schema();
  // The fields table is static and shared by all instances, so this run's provider names are
  // written into a local copy. The path must match the property names declared in the two fields()
  // tables.
  schema["properties"]["triggers"]["items"]["properties"]["provider"]["enum"] = providers_;
  return llm::make_schema(std::move(schema));
}

runtime::Task<ToolResult> GetTriggerSchemaTool::call(GetTriggerSchemaArgs args, llm::ToolCallContext) {
  if (args.triggers.empty()) co_return std::unexpected(ToolError::msg("triggers must be a non-empty array"));
  // The limit counts entries as sent, before duplicates are dropped: 21 copies of one trigger are
  // refused.
  if (args.triggers.size() > kMaxTriggers) {
    co_return std::unexpected(ToolError::msg("triggers max is " + std::to_string(kMaxTriggers) + " per call; got " +
                                             std::to_string(args.triggers.size())));
  }
  std::vector<TriggerRefArgs> requests;
  std::set<std::string> seen;
  for (const TriggerRefArgs& t : args.triggers) {
    TriggerRefArgs ref{std::string(base::trim(t.provider)), std::string(base::trim(t.name))};
    if (ref.provider.empty() || ref.name.empty()) {
      co_return std::unexpected(ToolError::msg("each trigger requires non-empty provider and name (catalog event id)"));
    }
    // " GitHub "/"NEW-ISSUE" and "github"/"new-issue" both give the key "github::new-issue"; the
    // first one is kept, with its trimmed spelling, for the lookup and the miss text.
    if (seen.insert(base::to_lower(ref.provider) + "::" + base::to_lower(ref.name)).second) {
      requests.push_back(std::move(ref));
    }
  }
  // One lookup per provider, however the model wrote its letters.
  std::vector<std::string> providers;
  std::set<std::string> lowered;
  for (const TriggerRefArgs& r : requests) {
    if (lowered.insert(base::to_lower(r.provider)).second) providers.push_back(r.provider);
  }
  std::map<std::string, std::map<std::string, base::Json>> tables;
  for (const std::string& provider : providers) {
    proto::GetTriggersRequest request;
    request.set_provider(provider);
    auto looking = client_.get_triggers(std::move(request));
    base::Result<proto::Triggers> answer = co_await std::move(looking);
    // One failed lookup ends the whole call, and entries already fetched from earlier providers
    // are dropped.
    if (!answer) {
      co_return std::unexpected(ToolError::internal("get_triggers(" + provider + "): " + answer.error().display()));
    }
    // Creates the table even when the answer holds no triggers, so the provider still appears in
    // `known`, with an empty set.
    std::map<std::string, base::Json>& table = tables[base::to_lower(provider)];
    for (const proto::Trigger& t : answer->triggers()) {
      if (t.id().empty()) continue;
      // If two ids differ only in case, the later trigger replaces the earlier one.
      table.insert_or_assign(base::to_lower(base::make_valid_utf8(t.id())), trigger_entry(t));
    }
  }
  base::Json found = base::Json::array();
  std::vector<TriggerRefArgs> misses;
  for (const TriggerRefArgs& r : requests) {
    auto table = tables.find(base::to_lower(r.provider));
    if (table != tables.end()) {
      if (auto hit = table->second.find(base::to_lower(r.name)); hit != table->second.end()) {
        found.push_back(hit->second);
        continue;
      }
    }
    misses.push_back(r);
  }
  KnownTriggerIds known;
  for (const auto& [provider, table] : tables) {
    std::set<std::string>& ids = known[provider];
    for (const auto& [id, entry] : table) ids.insert(id);
  }
  // A total miss is an error, while a partial one is a success whose text is the JSON array
  // followed by the miss list, so that output as a whole is not one JSON document.
  if (found.empty()) co_return std::unexpected(ToolError::verbatim(trigger_miss_message(misses, known)));
  std::string out = base::to_pretty(found);
  if (!misses.empty()) out += "\n\nNot found:\n" + trigger_miss_message(misses, known);
  co_return out;
}

}  // namespace agent::tools::integrations
