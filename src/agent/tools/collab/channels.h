// channels: the workspace's channels (shared chats outside any project) that
// the person the agent works for is in: the list, one channel's messages,
// one channel's members. Never posts. Holds the gate shared; no state.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agent/tools/collab/project_chat.h"
#include "agent/tools/frame/agent_tool.h"

namespace agent::tools::collab {

struct ChannelsArgs {
  std::string action;
  std::optional<std::string> channel_id;
  std::optional<std::string> since;
  std::optional<int32_t> limit;
  static const Fields<ChannelsArgs>& fields();
};

// The trimmed channel id, taken as given (a tag is not taken apart).
std::expected<std::string, ToolError> channel_id(const ChannelsArgs& args);
// "{n} channel(s). Link one with <<channel:CHANNEL_ID>>." and one line per
// channel; a text of its own for none.
std::string format_channels(const google::protobuf::RepeatedPtrField<proto::Channel>& channels);

class ChannelsTool final : public TypedTool<ChannelsArgs> {
 public:
  explicit ChannelsTool(ChatRun run) : run_(std::move(run)) {}
  std::string_view name() const override { return "channels"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(ChannelsArgs args, llm::ToolCallContext context) override;

 private:
  ChatRun run_;
};

}  // namespace agent::tools::collab
