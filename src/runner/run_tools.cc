// The connections phase and the run's tools: GetConnections with each
// provider's actions fetched side by side, the project's MCP servers read
// and resolved, and the run's MCP servers connected.
#include "runner/run_tools.h"

#include <algorithm>
#include <set>
#include <utility>

#include "agent/tools/frame/tool_traits.h"
#include "agent/tools/integrations/catalog.h"
#include "base/json.h"
#include "base/utf8.h"
#include "runner/agent_runner.h"
#include "runtime/notify.h"
#include "skills/mcp_skills.h"
#include "telemetry/log.h"

namespace runner {
namespace {

// The prompt tags that ask for the user's own Chrome.
bool prompt_asks_for_chrome(std::string_view text) {
  // The tab tag is matched by its opening only, because an id follows the colon, as in
  // "<<chrome_tab:42>>".
  return text.find("<<chrome>>") != std::string_view::npos || text.find("<<chrome_tab:") != std::string_view::npos;
}

const telemetry::Logger setup_log{"agent::runner::agent_runner::setup"};

std::string trimmed(std::string_view text) { return std::string(base::trim(text)); }

// State shared by the parallel fetches. It is held by shared_ptr, so it lives until the last fetch
// and its completion handler are done.
struct ActionFetches {
  // Filled with empty lists before any fetch starts and not resized after that. Each fetch writes
  // to its own index, so the order does not depend on which answer comes first.
  std::vector<std::pair<std::string, std::vector<proto::Action>>> results;
  // Fetches still running. It is a plain integer, so the completion handlers must not run at the
  // same time as each other.
  size_t left = 0;
  runtime::Notify all_done;
};

// The arguments are taken by value because the coroutine is spawned and runs on after the loop
// iteration that started it.
runtime::Task<void> fetch_provider_actions(manager::WorkspaceManagerClient client,
                                           std::shared_ptr<ActionFetches> fetches, size_t index) {
  const std::string provider = fetches->results[index].first;
  auto answer = co_await client.get_actions(provider);
  if (answer) {
    // Only success writes to the slot. A failure leaves the empty list in place, so one failing
    // provider does not affect the others.
    fetches->results[index].second.assign(answer->actions().begin(), answer->actions().end());
  } else {
    setup_log.warn("get_actions failed; provider listed without actions",
                   {{"provider", provider}, {"error", answer.error().to_string()}});
  }
}

// Every provider's actions, fetched at the same time; the pairs keep the
// providers' order.
runtime::Task<std::vector<std::pair<std::string, std::vector<proto::Action>>>> fetch_all_actions(
    manager::WorkspaceManagerClient client, std::vector<std::string> providers) {
  auto fetches = std::make_shared<ActionFetches>();
  for (auto& p : providers) fetches->results.emplace_back(std::move(p), std::vector<proto::Action>{});
  // Set to the full count before the first spawn; counting up while spawning could reach zero
  // early and wake the waiter too soon.
  fetches->left = fetches->results.size();
  // With no providers no handler would ever notify, and the wait below would not end.
  if (fetches->left == 0) co_return std::move(fetches->results);
  const runtime::Executor ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < fetches->results.size(); ++i) {
    // The handler counts down however the fetch ended, also after an exception, so a single
    // failure cannot leave the waiter hanging.
    asio::co_spawn(ex, fetch_provider_actions(client, fetches, i), [fetches](std::exception_ptr) {
      if (--fetches->left == 0) fetches->all_done.notify_one();
    });
  }
  co_await fetches->all_done.wait();
  // Moving the results out is fine here: the counter reached zero, so no fetch writes to them any
  // more.
  co_return std::move(fetches->results);
}

}  // namespace

// Keeps a provider even when all its actions are disabled, with an empty list. Names and ids are
// compared trimmed, but the result uses the provider name as fetched.
ActionCatalog aggregate_actions(const std::vector<proto::Connection>& integrations, const ActionCatalog& fetched) {
  ActionCatalog out;
  for (const auto& [provider, actions] : fetched) {
    const std::string key = trimmed(provider);
    if (key.empty()) continue;
    // The union over all connections of this provider: if one connection disables "a" and another
    // "b", both actions are hidden for the provider as a whole.
    std::set<std::string, std::less<>> disabled;
    for (const auto& c : integrations) {
      if (trimmed(c.provider()) != key) continue;
      for (const auto& id : c.disabled_action_i_ds()) disabled.insert(trimmed(id));
    }
    std::vector<proto::Action> visible;
    for (const auto& a : actions) {
      if (!disabled.contains(trimmed(a.id()))) visible.push_back(a);
    }
    // Stable, so actions of equal name keep the order in which they were fetched.
    std::stable_sort(visible.begin(), visible.end(),
                     [](const proto::Action& a, const proto::Action& b) { return a.name() < b.name(); });
    out[provider] = std::move(visible);
  }
  return out;
}

// Gives MCP tools the shape of integration actions, so one catalog can hold both. The ids stay
// unset.
std::vector<proto::Action> mcp_tool_actions(const std::string& provider, const std::vector<mcp::McpToolInfo>& tools) {
  std::vector<proto::Action> actions;
  actions.reserve(tools.size());
  for (const auto& tool : tools) {
    proto::Action& a = actions.emplace_back();
    a.set_name(tool.name);
    a.set_provider(provider);
    a.set_description(tool.description);
    a.set_input_schema(base::to_compact(tool.input_schema));
    // A tool without an output schema leaves the field unset, so that it differs from one with an
    // empty schema.
    if (tool.output_schema) a.set_output_schema(base::to_compact(*tool.output_schema));
  }
  return actions;
}

// One log field such as "a=3,b=12". Sorting the finished parts makes the text independent of the
// catalog's own order.
std::string provider_action_counts(const ActionCatalog& actions) {
  std::vector<std::string> parts;
  for (const auto& [provider, list] : actions) parts.push_back(provider + "=" + std::to_string(list.size()));
  std::stable_sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

std::vector<std::string> providers_to_fetch(const std::vector<proto::Connection>& integrations) {
  std::vector<std::string> out;
  for (const auto& c : integrations) {
    std::string p = trimmed(c.provider());
    // Two connections of one provider give one fetch. The names are compared trimmed, and the
    // first appearance sets the order.
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Returns nullopt only when the connections request itself fails. Bad MCP configuration, missing
// secrets and failed action fetches reduce the setup but still return one.
runtime::Task<std::optional<RunToolSetup>> AgentRunner::prepare_run_tool(std::string user_id,
                                                                         std::optional<std::string> project_id) {
  auto answer = co_await client_.get_connections(user_id, project_id.value_or(""));
  if (!answer) {
    setup_log.warn("get_connections failed; agent will run without run_tool", {{"error", answer.error().display()}});
    co_return std::nullopt;
  }
  RunToolSetup setup;
  for (const auto& u : answer->unavailable_mcp_servers()) {
    setup.unavailable_mcp_servers.push_back({mcp::sanitize_ident(u.name()), u.reason()});
  }
  const std::string& servers_json = answer->mcp_servers_json();
  // An empty field means no servers, and is read as an empty list so that it does not log a parse
  // warning.
  auto configs = mcp::read_server_list(servers_json.empty() ? std::string_view("[]") : std::string_view(servers_json));
  if (!configs) {
    setup_log.warn("project MCP configuration did not parse; ignoring", {{"error", configs.error().to_string()}});
  } else {
    for (auto& config : *configs) {
      // Copied first, because the config is moved into the next call and the name is needed again
      // if that call fails.
      const std::string name = config.name;
      auto resolved = mcp::resolve_environment(std::move(config));
      if (resolved) {
        setup.mcp_servers.push_back(std::move(*resolved));
      } else {
        setup_log.warn("project MCP server unavailable", {{"error", resolved.error().to_string()}});
        // The project's server stays visible as unavailable, with a fixed reason; the detailed
        // error goes to the log only.
        setup.unavailable_mcp_servers.push_back({mcp::sanitize_ident(name), "missing secret"});
      }
    }
  }
  setup.integrations.assign(answer->integrations().begin(), answer->integrations().end());
  if (setup.integrations.empty()) {
    setup_log.warn("get_connections returned 0 connections; run_tool will have no integrations",
                   {{"user_id", user_id}});
  }
  auto pairs = co_await fetch_all_actions(client_, providers_to_fetch(setup.integrations));
  ActionCatalog fetched;
  uint64_t raw = 0;
  for (auto& [provider, actions] : pairs) {
    raw += actions.size();
    // The providers were trimmed and made unique by providers_to_fetch, so no entry overwrites
    // another here.
    fetched[provider] = std::move(actions);
  }
  // Both this and the disabled list below start from the same unfiltered fetch; passing the
  // filtered catalog to the second would hide the actions it has to find.
  setup.actions = aggregate_actions(setup.integrations, fetched);
  setup.disabled_actions = agent::tools::integrations::disabled_actions(setup.integrations, fetched);
  uint64_t visible = 0;
  for (const auto& [provider, list] : setup.actions) visible += list.size();
  // The filtered count is a difference of unsigned numbers, so the comparison guards against
  // wrapping around. For example, 10 raw and 7 visible give 3.
  setup_log.debug("prepare_run_tool: integrations loaded for run_tool",
                  {{"user_id", user_id},
                   {"connection_count", static_cast<uint64_t>(setup.integrations.size())},
                   {"raw_action_count", raw},
                   {"visible_action_count", visible},
                   {"disabled_action_filtered", raw > visible ? raw - visible : 0},
                   {"provider_action_counts", provider_action_counts(setup.actions)}});
  setup.browser_use_enabled = answer->browser_use_enabled();
  setup.computer_use_enabled = answer->computer_use_enabled();
  co_return setup;
}

namespace {

// A connected server as the skills subsystem reads it: one JSON-RPC request
// on the server's own connection.
class TransportSkillServer final : public skills::mcp::McpSkillServer {
 public:
  explicit TransportSkillServer(mcp::SharedTransport transport) : transport_(std::move(transport)) {}

  // Method and params are moved into the transport; this adapter adds no retry or cache of its
  // own.
  runtime::Task<base::Result<base::Json>> request(std::string method, base::Json params) override {
    co_return co_await transport_->request(std::move(method), std::move(params));
  }

 private:
  mcp::SharedTransport transport_;
};

}  // namespace

// Builds the skill list server by server, each guide ahead of that server's listed skills. The
// sources object is shared by all servers and returned with the list, because bodies are loaded
// through it later.
McpServedSkills mcp_served_skills(const std::vector<mcp::McpSkillServer>& servers) {
  McpServedSkills served;
  auto sources = std::make_shared<skills::mcp::McpSkillSources>();
  std::set<std::string, std::less<>> taken;
  for (const mcp::McpSkillServer& server : servers) {
    // A server without the extension or whose listing failed registers
    // nothing but may still have a guide from its instructions.
    const bool guide_free = taken.insert("mcp_" + server.name).second;
    std::vector<skills::Skill> listed;
    if (server.skills) {
      base::Json entries = base::Json::array();
      for (const base::Json& entry : *server.skills) entries.push_back(entry);
      // Names already taken by earlier servers are passed in, so the registration can keep the new
      // ones distinct.
      listed = sources->register_server(server.name, server.configured_name,
                                        std::make_shared<TransportSkillServer>(server.transport), entries, taken);
    }
    if (guide_free) {
      // Has to run before the loop below, which moves the listed skills away.
      if (auto guide =
              skills::mcp::guide_skill(server.name, server.configured_name, server.initialize_result, listed)) {
        served.skills.push_back(std::move(*guide));
      }
    }
    for (skills::Skill& skill : listed) served.skills.push_back(std::move(skill));
  }
  served.sources = std::move(sources);
  return served;
}

// Looks through the whole history, so a Chrome request made in an earlier turn still counts for
// this one.
bool session_requests_chrome(const std::vector<session::SessionMessage>& messages) {
  for (const session::SessionMessage& message : messages) {
    if (message.role == session::MessageRole::User && prompt_asks_for_chrome(message.content)) return true;
    // User rows without a tag, assistant texts and tool results all stop here: a tag that the
    // assistant merely quotes asks for nothing.
    if (message.role != session::MessageRole::ToolCall) continue;
    // The row's tool name: {"tool_name": ...} (a repeated key does not read)
    // or ["name"]; a row that does not read is passed over.
    auto row = base::parse_strict(message.content);
    if (!row) continue;
    const base::Json* name = nullptr;
    if (row->is_object()) {
      auto it = row->find("tool_name");
      if (it != row->end()) name = &*it;
    } else if (row->is_array() && row->size() == 1) {
      name = &(*row)[0];
    }
    // The type is checked before get_ref, which requires a string. The name is not trimmed, so "
    // chrome" is not recognised.
    if (name != nullptr && name->is_string() &&
        agent::tools::traits_of(name->get_ref<const std::string&>()).users_browser) {
      return true;
    }
  }
  return false;
}

// The order matters: the setup is dropped or kept first, MCP servers are connected next, and the
// catalog is merged last from both. The setup is used up by moves along the way, though its flags
// can still be read at the end.
runtime::Task<RunTools> AgentRunner::resolve_run_tools(const SessionTurn& turn, const RunKind& kind,
                                                       std::optional<RunToolSetup> setup) {
  RunTools tools;
  const std::string session_kind = turn.session.session_kind.value_or("");
  if (!kind.interactive) {
    setup_log.info("omitting run_tool for non-interactive session kind",
                   {{"session_id", turn.session_id}, {"session_kind", session_kind}});
    // Clearing the setup here removes the integrations, the project's MCP servers and its flags in
    // one step, since each later use checks whether it exists.
    setup.reset();
  } else if (!setup) {
    // Set only for interactive runs: in the other branch the missing setup is intended and not a
    // failure.
    tools.connections_failed = true;
  }
  // A different condition from interactive: a run that is neither interactive nor unattended has
  // lost its setup above but still connects the servers from the environment.
  if (!kind.unattended) {
    std::vector<mcp::McpServerConfig> configs;
    if (setup) configs = std::move(setup->mcp_servers);
    // Environment servers follow the project's, so the project's come first in the list to
    // connect.
    for (auto& c : mcp::McpServerConfig::from_env()) configs.push_back(std::move(c));
    tools.external_mcp = co_await mcp::connect_external_mcp(configs);
    tools.mcp_skills = mcp_served_skills(tools.external_mcp.skill_servers);
    if (setup) {
      // Appended after connecting, because the assignment above replaces the whole external_mcp
      // value.
      for (auto& u : setup->unavailable_mcp_servers) tools.external_mcp.unavailable.push_back(std::move(u));
    }
  }
  if (setup) {
    tools.integration_actions = std::make_shared<const ActionCatalog>(std::move(setup->actions));
    tools.integrations = std::move(setup->integrations);
    tools.disabled_actions = std::move(setup->disabled_actions);
  }
  if (tools.external_mcp.servers.empty()) {
    // Without MCP servers the catalog is the same shared object, not a copy. With no actions at
    // all the pointer stays null.
    if (tools.integration_actions && !tools.integration_actions->empty())
      tools.action_catalog = tools.integration_actions;
  } else {
    // A copy, because integration_actions must stay free of MCP entries and its catalog is const.
    ActionCatalog catalog = tools.integration_actions ? *tools.integration_actions : ActionCatalog{};
    // A connected server's entry replaces an integration of the same name.
    for (const auto& server : tools.external_mcp.servers) {
      catalog[server.name] = mcp_tool_actions(server.name, server.tools);
    }
    tools.action_catalog = std::make_shared<const ActionCatalog>(std::move(catalog));
  }
  if (!kind.interactive) {
    setup_log.info("omitting ask tool for non-interactive session kind",
                   {{"session_id", turn.session_id}, {"session_kind", session_kind}});
  }
  if (kind.interactive) {
    // The client kind alone is enough; otherwise a tag in the new prompt or a request in the
    // history turns Chrome on. A run that is not interactive never reaches this.
    const bool chrome_client = base::trim(turn.session.client_kind.value_or("")) == "chrome_extension";
    tools.chrome =
        chrome_client || prompt_asks_for_chrome(turn.prompt) || session_requests_chrome(turn.session.messages);
  }
  // Without a setup the two flags differ: an interactive run whose connections failed keeps the
  // browser, while computer use needs an explicit yes. A non-interactive run has no setup, so both
  // are false.
  tools.browser_use_enabled = setup ? setup->browser_use_enabled : kind.interactive;
  tools.computer_use_enabled = setup ? setup->computer_use_enabled : false;
  co_return tools;
}

}  // namespace runner
