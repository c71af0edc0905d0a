// project_chat: read and post messages in one of the project's agent
// threads, named by the model with thread_id. Also the message rendering
// the channels tool shares. Holds the gate exclusively; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/tools/frame/agent_tool.h"
#include "manager/client.h"

namespace agent::tools::collab {

inline constexpr int32_t kDefaultMessageLimit = 50;
inline constexpr int32_t kMaxMessageLimit = 100;

// The reading arguments' words, the same in the channels tool.
inline constexpr std::string_view kSinceDescription =
    "action=read. Only messages after this time, RFC3339 (e.g. \"2026-03-14T09:00:00Z\").";
inline constexpr std::string_view kLimitDescription = "action=read. Most messages to return, newest kept (default 50).";

// The session and assistant message every request carries as provenance.
struct ChatRun {
  manager::WorkspaceManagerClient client;
  std::string session_id;
  std::string assistant_message_id;
};

// Absent: 50; else clamped into 1..100.
int32_t message_limit(std::optional<int32_t> limit);

// The header line ("{n} latest messages" or "{n} messages since {since}",
// with the limit note when n reaches `limit`), then per message
// "\n[{created_at}] {sender}:\n{content}\n"; "No {scope}." for none.
std::string format_messages(const proto::ProjectMessages& answer, int32_t limit);

struct ProjectChatArgs {
  std::string action;
  std::string thread_id;
  std::optional<std::string> since;
  std::optional<int32_t> limit;
  std::optional<std::string> content;
  static const Fields<ProjectChatArgs>& fields();
};

class ProjectChatTool final : public TypedTool<ProjectChatArgs> {
 public:
  explicit ProjectChatTool(ChatRun run) : run_(std::move(run)) {}
  std::string_view name() const override { return "project_chat"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(ProjectChatArgs args, llm::ToolCallContext context) override;

 private:
  ChatRun run_;
};

}  // namespace agent::tools::collab
