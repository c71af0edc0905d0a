// The canvas scratch checkout: a stored canvas's source written into a fresh
// draft directory under ".nivra/scratch/canvas/" of the run's root (restore)
// and a draft read back with its checkout record (snapshot). The model edits
// the draft with the ordinary file tools in between, and a background
// command may be changing it too, so every step goes through directory
// descriptors: each component opened with O_NOFOLLOW, files read only after
// fstat says they are regular, files created O_EXCL beneath the draft. A
// link swapped in can neither leak a file from outside nor be written
// through. Blocking; run on the pool. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/frame/tool_error.h"
#include "base/json.h"

namespace agent::tools::canvas_workspace {

inline constexpr std::string_view kScratchRoot = ".nivra/scratch/canvas";
inline constexpr std::string_view kCheckoutFile = ".nivra-canvas.json";
inline constexpr size_t kMaxFiles = 40;
inline constexpr size_t kMaxBytes = 524288;
inline constexpr int kMaxDepth = 20;

using FileMap = std::map<std::string, std::string>;

struct Checkout {
  std::string canvas_id;
  int32_t version = 0;
  std::string entry;
  base::Json manifest;
  std::vector<std::string> paths;
};

// The checkout record as its file holds it: one compact JSON object.
std::string encode_checkout(const Checkout& checkout);
std::optional<Checkout> decode_checkout(std::string_view text);

// Writes `files` (and the checkout, last) into a new draft; the draft's
// relative path. A failure while writing removes the draft.
std::expected<std::string, ToolError> restore(const std::filesystem::path& root, const FileMap& files,
                                              const Checkout* checkout);

// The draft's files and its checkout, if it has one.
std::expected<std::pair<FileMap, std::optional<Checkout>>, ToolError> snapshot(const std::filesystem::path& root,
                                                                               std::string_view source_dir);

// Replaces the draft's checkout record (temporary name, then rename beneath
// the draft), so the next update from the draft starts from what was saved.
std::expected<void, ToolError> record_checkout(const std::filesystem::path& root, std::string_view source_dir,
                                               const Checkout& checkout);

}  // namespace agent::tools::canvas_workspace
