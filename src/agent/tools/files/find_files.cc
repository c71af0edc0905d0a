#include "agent/tools/files/find_files.h"

#include <algorithm>

#include "agent/tools/files/paths.h"
#include "agent/tools/files/walk.h"
#include "agent/tools/frame/blocking.h"
#include "base/error.h"
#include "base/utf8.h"

namespace agent::tools::files {

ScopedFindFilesTool::ScopedFindFilesTool(std::string root) : root_(std::move(root)) {}

const Fields<FindFilesArgs>& FindFilesArgs::fields() {
  static const Fields<FindFilesArgs> table =
      Fields<FindFilesArgs>()
          .field("pattern", &FindFilesArgs::pattern, "Regex pattern to match file names against")
          .field("path", &FindFilesArgs::path, kSearchDirectoryDescription);
  return table;
}

std::string_view ScopedFindFilesTool::description() const {
  return "Recursively find files matching a regex pattern in their filename. Respects .gitignore. Skips "
         "node_modules and target.";
}

runtime::Task<ToolResult> ScopedFindFilesTool::call(FindFilesArgs args, llm::ToolCallContext) {
  auto regex = std::make_shared<const re2::RE2>(args.pattern, re2::RE2::Quiet);
  if (!regex->ok()) co_return std::unexpected(ToolError::msg("Invalid regex: " + regex->error()));
  ToolPath start{std::filesystem::path(root_), {}, "."};
  if (args.path) {
    CO_TRY_ASSIGN(auto resolved, resolve_tool_path(root_, *args.path));
    start = std::move(resolved);
  }
  auto job = [regex, root = root_, relative = start.relative, text = base::make_valid_utf8(start.absolute.native())]() {
    return find_files::find_files_blocking(regex, root, relative, text);
  };
  auto found = co_await run_blocking(std::move(job));
  if (!found) co_return std::unexpected(ToolError::msg("find_files: " + found.error()));
  co_return std::move(*found);
}

namespace find_files {

std::string find_files_blocking(std::shared_ptr<const re2::RE2> regex, const std::string& root_dir,
                                const std::filesystem::path& start, const std::string& root) {
  std::vector<std::string> paths;
  auto beneath = base::BeneathRoot::open(root_dir);
  if (beneath) {
    Walk walk = gitignore_walker_beneath(*beneath, start, root, std::nullopt);
    while (auto item = walk.next()) {
      const auto* entry = std::get_if<WalkEntry>(&*item);
      if (entry == nullptr) continue;
      // Where the start really lies: a link swapped in since the path check
      // must not lead the search into git's files.
      if (entry->depth == 0 && lies_in_git_files(*beneath, entry->self_fd)) break;
      if (entry->type != EntryType::File) continue;
      const std::string name = base::make_valid_utf8(entry->file_name());
      if (!re2::RE2::PartialMatch(name, *regex)) continue;
      paths.push_back(base::make_valid_utf8(entry->path));
      if (paths.size() >= kMaxPaths) break;
    }
  }
  if (paths.empty()) return "No files found matching the pattern.";
  std::sort(paths.begin(), paths.end());
  std::string out = std::to_string(paths.size()) + " files found:\n";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += '\n';
    out += paths[i];
  }
  if (paths.size() >= kMaxPaths) out += "\n\nStopped at 200 files; there may be more. Narrow the pattern or path.";
  return out;
}

}  // namespace find_files
}  // namespace agent::tools::files
