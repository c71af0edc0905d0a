#include "agent/tools/files/write.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "agent/tools/files/paths.h"
#include "agent/tools/frame/blocking.h"
#include "base/error.h"
#include "base/write_file.h"

namespace agent::tools::files {
namespace {

std::string already_exists(const std::string& shown) {
  return "File '" + shown +
         "' already exists. Use edit for targeted changes, or delete and recreate if a full rewrite is needed.";
}

// How the blocking half ended: done, a directory or file error, or the file
// was there by the time it was created.
struct Written {
  enum class Step { Done, Directories, File, Exists } step = Step::Done;
  std::error_code error;
};

// Writes the new file under a temporary name beside it and links it into
// place only once it is whole, never over anything: a process killed part-way
// leaves at most a temporary name, which project synchronisation skips.
Written write_new_file(const std::string& root, const std::filesystem::path& relative, const std::string& content) {
  auto opened = base::BeneathRoot::open(root);
  if (!opened) return Written{Written::Step::File, opened.error()};
  auto dir = opened->open_at(relative.parent_path(), O_PATH | O_DIRECTORY);
  if (!dir) return Written{Written::Step::File, dir.error()};
  // The directory's real place: a link inside the root may not lead into git's files.
  if (auto place = place_below_root(*opened, dir->get()); !place) return Written{Written::Step::File, place.error()};
  // A new file gets 0666 less the umask, as a plain create would give it.
  auto wrote = base::write_file_at(dir->get(), relative.filename().string(), content,
                                   base::WriteAt{.sync = true, .create_mode = 0666, .replace = false});
  if (!wrote) {
    const std::error_code ec = wrote.error().error;
    if (ec == std::errc::file_exists) return Written{Written::Step::Exists, ec};
    return Written{Written::Step::File, ec};
  }
  return Written{};
}

}  // namespace

WriteTool::WriteTool(std::string root, ToolState state, uint64_t max_file_bytes)
    : root_(std::move(root)), state_(std::move(state)), max_file_bytes_(max_file_bytes) {}

const Fields<WriteArgs>& WriteArgs::fields() {
  static const Fields<WriteArgs> table =
      Fields<WriteArgs>()
          .field("path", &WriteArgs::path,
                 "Project-relative path only (e.g. \"ai-latest-news.html\" or \"docs/notes.md\"). Do not pass host "
                 "absolute paths like /home/nivra/workspace/... — they pollute the tree. For a throwaway helper, or "
                 "for canvas source, use a path under \".nivra/scratch/\" — it is excluded from project file sync and "
                 "must never be tagged or linked to the user. Canvas source files go under "
                 "\".nivra/scratch/canvas/<draft>/\". Write one file per call; a call that does not return did not "
                 "save the file.")
          .field("content", &WriteArgs::content,
                 "Full content of this one file. Do not batch several files into one call.");
  return table;
}

std::string_view WriteTool::description() const {
  return "Create a new file with the given content. Fails if the file already exists — use edit for existing "
         "files. Automatically creates parent directories.";
}

runtime::Task<ToolResult> WriteTool::call(WriteArgs args, llm::ToolCallContext) {
  CO_TRY_ASSIGN(auto resolved, resolve_tool_path(root_, args.path));
  const std::string shown = resolved.shown;
  CO_TRY_ASSIGN(auto beneath, open_tool_root(root_));
  // Anything at the path (a file, a directory, a link to either) is in the way.
  if (beneath.stat_at(resolved.relative)) co_return std::unexpected(ToolError::msg(already_exists(shown)));

  auto make_dirs = [root = root_, parent = resolved.relative.parent_path()]() {
    Written out;
    auto opened = base::BeneathRoot::open(root);
    if (!opened) {
      out = {Written::Step::Directories, opened.error()};
    } else if (auto ec = opened->create_directories(parent)) {
      out = {Written::Step::Directories, ec};
    }
    return out;
  };
  auto dirs = co_await run_blocking(std::move(make_dirs));
  if (!dirs) co_return std::unexpected(ToolError::io(std::string("background task failed")));
  if (dirs->step != Written::Step::Done) co_return std::unexpected(beneath_error(dirs->error, shown));

  const uint64_t length = args.content.size();
  if (length > max_file_bytes_)
    co_return std::unexpected(ToolError::msg(file_too_large_error(length, max_file_bytes_)));

  auto write_file = [root = root_, relative = resolved.relative, content = std::move(args.content)]() {
    return write_new_file(root, relative, content);
  };
  auto written = co_await run_blocking(std::move(write_file));
  if (!written) co_return std::unexpected(ToolError::io(std::string("background task failed")));
  if (written->step == Written::Step::Exists) co_return std::unexpected(ToolError::msg(already_exists(shown)));
  if (written->step != Written::Step::Done) co_return std::unexpected(beneath_error(written->error, shown));

  state_.untrack_read_path(shown);
  co_return "Written " + std::to_string(length) + " bytes to " + shown;
}

}  // namespace agent::tools::files
