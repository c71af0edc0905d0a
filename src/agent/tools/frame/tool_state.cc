#include "agent/tools/frame/tool_state.h"

#include <algorithm>
#include <limits>

namespace agent::tools {

FileStamp FileStamp::of(const struct ::stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

ToolState::ToolState(bool tracking) : shared_(std::make_shared<Shared>(tracking)) {}

std::expected<void, std::string> ToolState::track_read(std::string_view path, uint64_t offset, uint64_t limit,
                                                       std::optional<FileStamp> stamp) {
  if (!shared_->tracking) return {};
  std::lock_guard lock(shared_->mutex);
  for (auto& read : shared_->reads) {
    if (read.path != path || read.offset != offset || read.limit != limit) continue;
    if (read.stamp == stamp) {
      const uint64_t max = std::numeric_limits<uint64_t>::max();
      const uint64_t last = limit > max - offset ? max : offset + limit;
      return std::unexpected("read blocked: " + std::string(path) + " (lines " + std::to_string(offset + 1) + "-" +
                             std::to_string(last) +
                             ") was already read and has not been modified since. Use the previous result or read a "
                             "different section.");
    }
    read.stamp = stamp;
    return {};
  }
  shared_->reads.push_back(TrackedRead{std::string(path), offset, limit, stamp});
  return {};
}

void ToolState::untrack_read_path(std::string_view path) {
  std::lock_guard lock(shared_->mutex);
  std::erase_if(shared_->reads, [&](const TrackedRead& read) { return read.path == path; });
}

std::vector<TrackedRead> ToolState::reads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->reads;
}

}  // namespace agent::tools
