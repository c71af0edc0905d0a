// websearch and webfetch: the agent's reach to the public web, both carried
// out by the workspace manager (its WebSearch and WebFetch RPCs); the tools
// only check their arguments and render the answers as plain text. The
// manager's fetcher owns the scheme and address checks of a fetched URL.
// Neither tool keeps state between calls; both hold the gate shared and live
// on the loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/tools/frame/agent_tool.h"
#include "manager/client.h"

namespace agent::tools::web {

struct WebSearchArgs {
  std::string query;
  std::optional<int32_t> num_results;
  std::optional<std::string> category;
  static const Fields<WebSearchArgs>& fields();
};

struct WebFetchArgs {
  std::string url;
  static const Fields<WebFetchArgs>& fields();
};

// "{n}. {title}\n   {url}[\n   {snippet}]" per hit, hits apart by a blank
// line; "No results found." for none.
std::string format_search_results(const proto::WebSearchResponse& response);
// "URL: {url}\n[Title: {title}\n]\n{markdown}".
std::string format_fetched_page(const proto::WebFetchResponse& response);

class WebSearchTool final : public TypedTool<WebSearchArgs> {
 public:
  // `session_id` is sent with every call (a child run puts its own session here).
  WebSearchTool(manager::WorkspaceManagerClient client, std::string session_id)
      : client_(std::move(client)), session_id_(std::move(session_id)) {}
  std::string_view name() const override { return "websearch"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(WebSearchArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::string session_id_;
};

class WebFetchTool final : public TypedTool<WebFetchArgs> {
 public:
  WebFetchTool(manager::WorkspaceManagerClient client, std::string session_id)
      : client_(std::move(client)), session_id_(std::move(session_id)) {}
  std::string_view name() const override { return "webfetch"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(WebFetchArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::string session_id_;
};

// The makers the run's tool resolution calls; the assembly places each tool.
std::shared_ptr<AgentTool> make_websearch(manager::WorkspaceManagerClient client, std::string session_id);
std::shared_ptr<AgentTool> make_webfetch(manager::WorkspaceManagerClient client, std::string session_id);

}  // namespace agent::tools::web
