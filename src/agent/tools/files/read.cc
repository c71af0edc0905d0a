/*
 * Reads a window of a text file: the path is resolved beneath the root, one blocking job opens the
 * file, a second reads it whole, and the window is cut from the text in memory. Both jobs share
 * one descriptor, so the size check and the read concern the same file even if the path is
 * replaced in between. The request is recorded right after the open, ahead of the refusals for
 * open errors, images, size and encoding, so a refused read counts as a read too.
 */
#include "agent/tools/files/read.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "agent/tools/files/paths.h"
#include "agent/tools/frame/blocking.h"
#include "base/error.h"
#include "base/utf8.h"

namespace agent::tools::files {
namespace {

constexpr uint64_t kDefaultLineCount = 2000;

// What the first look at the file found: the open file and its metadata, or
// why it could not be opened.
struct Opened {
  // Null when the open failed, which is what call tests. Shared so that the read job holds a
  // reference of its own and the descriptor stays open while it runs.
  std::shared_ptr<base::UniqueFd> fd;
  struct ::stat st {};
  std::error_code error;
};

}  // namespace

bool is_image_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: `.png` is no image, while `a.b.PNG` is
  // compared as `png`.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  const std::string ext = base::to_lower_ascii(name.substr(dot + 1));
  for (const char* image : {"jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "svg"}) {
    if (ext == image) return true;
  }
  return false;
}

ReadTool::ReadTool(std::string root, ToolState state, uint64_t max_file_bytes)
    : root_(std::move(root)), state_(std::move(state)), max_file_bytes_(max_file_bytes) {}

const Fields<ReadArgs>& ReadArgs::fields() {
  static const Fields<ReadArgs> table = Fields<ReadArgs>()
                                            .field("path", &ReadArgs::path, kProjectPathDescription)
                                            .field("offset", &ReadArgs::offset, "Line number to start from (1-indexed)")
                                            .field("limit", &ReadArgs::limit, "Maximum number of lines to read");
  return table;
}

std::string_view ReadTool::description() const {
  return "Read the contents of a text file. Defaults to first 2000 lines. Use offset/limit for large files. Do not "
         "use on images — attached images are already provided as vision inputs in the user message.";
}

runtime::Task<ToolResult> ReadTool::call(ReadArgs args, llm::ToolCallContext) {
  CO_TRY_ASSIGN(auto resolved, resolve_tool_path(root_, args.path));
  // From 1-based to 0-based: offset 49 gives 48. Absent and 0 both mean the first line; without
  // the test, 0 - 1 would wrap round to the largest value.
  const uint64_t start = args.offset.value_or(0) > 0 ? *args.offset - 1 : 0;
  const uint64_t count = args.limit.value_or(kDefaultLineCount);
  const std::string shown = resolved.shown;

  auto open_job = [root = root_, relative = resolved.relative]() {
    Opened out;
    auto file = open_tool_file(root, relative);
    if (!file) {
      out.error = file.error();
      return out;
    }
    out.st = file->st;
    out.fd = std::make_shared<base::UniqueFd>(std::move(file->fd));
    return out;
  };
  auto opened = co_await run_blocking(std::move(open_job));
  if (!opened) co_return std::unexpected(ToolError::io(std::string("background task failed")));

  // Each read is recorded with what the file was at that moment, so only a
  // repeat on an unchanged file is refused.
  std::optional<FileStamp> stamp;
  if (opened->fd) stamp = FileStamp::of(opened->st);
  // The window is recorded as asked, not as clipped to the file. A failed open leaves the stamp
  // empty, so a missing file is refused on repeat until it appears.
  if (auto tracked = state_.track_read(shown, start, count, stamp); !tracked) {
    co_return std::unexpected(ToolError::msg(tracked.error()));
  }
  // Comes before the open error, so an image name gets this text even when no such file exists.
  if (is_image_path(shown) || is_image_path(resolved.absolute.native())) {
    co_return std::unexpected(ToolError::msg(
        "File `" + shown +
        "` is an image. When the user attaches it with <<file:…>>, it is already included as a vision input in the "
        "message — look at the image content directly. Do not try to read or decode the binary with tools or "
        "scripts."));
  }
  if (!opened->fd) co_return std::unexpected(beneath_error(opened->error, shown));
  const uint64_t size = static_cast<uint64_t>(opened->st.st_size);
  if (size > max_file_bytes_) co_return std::unexpected(ToolError::msg(file_too_large_error(size, max_file_bytes_)));

  auto read_job = [fd = opened->fd]() { return base::read_all(fd->get()); };
  auto content = co_await run_blocking(std::move(read_job));
  if (!content) co_return std::unexpected(ToolError::io(std::string("background task failed")));
  if (!*content) co_return std::unexpected(ToolError::io(content->error()));
  const std::string& text = **content;
  if (!base::is_valid_utf8(text)) {
    co_return std::unexpected(ToolError::msg(
        "File `" + shown +
        "` is not valid UTF-8 text and cannot be read as text. If it is an image the user attached, it should "
        "already be available as a vision input — describe it from the message content instead."));
  }

  // A last line without a line feed counts as well: "x\ny" has one line feed and two lines.
  uint64_t total = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++total;
  if (total > 0 && start >= total) {
    co_return std::unexpected(ToolError::msg("`" + shown + "` has " + std::to_string(total) + " lines; offset " +
                                             std::to_string(start + 1) + " is past the end."));
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Exclusive end, held at the maximum where start + count would overflow. As a 1-based number it
  // is also the last line shown, so the header prints it unchanged.
  const uint64_t end = std::min(total, count > max - start ? max : start + count);

  std::string joined;
  uint64_t line = 0;
  size_t pos = 0;
  while (line < end && pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    if (line >= start) {
      std::string_view piece(text.data() + pos, nl - pos);
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      if (line > start) joined += '\n';
      joined += piece;
    }
    ++line;
    pos = nl + 1;
  }
  std::string out = "File: " + shown + " (" + std::to_string(total) + " lines total, showing lines " +
                    std::to_string(start + 1) + "-" + std::to_string(end) + ")\n\n" + joined;
  co_return truncate_tool_result(out, kToolResultMaxBytes);
}

}  // namespace agent::tools::files
