// generate_image: an image from a text prompt by the platform's image model
// (the manager's GenerateImage RPC), staged as a file under
// ".nivra/generated/" of the session's root and returned as a hybrid output
// (a text and one image part naming the file) that the tool-media layer
// hands to vision models. The file is named by the answer's MIME type and
// appears whole or not at all. No state between calls; lives on the loop,
// the file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/frame/agent_tool.h"
#include "manager/client.h"

namespace agent::tools::image {

struct GenerateImageArgs {
  std::string prompt;
  std::optional<std::string> size;
  std::optional<std::string> path;  // read and not used: the staging path is always generated
  static const Fields<GenerateImageArgs>& fields();
};

inline constexpr std::string_view kGeneratedDir = ".nivra/generated/";

// The path, trimmed, with an extension for `mime_type` added when its last
// name has none; a blank path gives a fresh ".nivra/generated/<uuid>.png".
std::string ensure_extension(std::string_view path, std::string_view mime_type);

// {"response": text, "parts": [{"type": "image", "path": .., "mimeType": ..}]}
std::string build_generate_image_output(std::string_view model, std::string_view path, uint64_t bytes,
                                        std::string_view mime_type, std::string_view media_key);

// Writes `bytes` as `relative` (a path of our own making, "dir/name") beneath
// `root`: the directories made beneath the root's descriptor, the bytes
// written to a fresh temporary name (O_EXCL, no links followed) in that
// directory and renamed into place; a failure leaves no file behind.
std::error_code stage_file(const std::filesystem::path& root, std::string_view relative, std::string_view bytes);

class GenerateImageTool final : public TypedTool<GenerateImageArgs> {
 public:
  // `session_id` and `assistant_message_id` go with every request (a child
  // run puts its child session and message there); `root` is where the image
  // is staged.
  GenerateImageTool(manager::WorkspaceManagerClient client, std::string session_id, std::string assistant_message_id,
                    std::filesystem::path root)
      : client_(std::move(client)),
        session_id_(std::move(session_id)),
        assistant_message_id_(std::move(assistant_message_id)),
        root_(std::move(root)) {}
  std::string_view name() const override { return "generate_image"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(GenerateImageArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::string session_id_;
  std::string assistant_message_id_;
  std::filesystem::path root_;
};

std::shared_ptr<AgentTool> make_generate_image(manager::WorkspaceManagerClient client, std::string session_id,
                                               std::string assistant_message_id, std::filesystem::path root);

}  // namespace agent::tools::image
