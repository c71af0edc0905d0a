// ToolState: one per agent, the record of file reads shared by read, write
// and edit, which refuses a read that would only repeat an earlier one.
//
// Each read is kept with the file's stamp (device, inode, size, modification
// time) as it was seen; the same window of the same path is refused only
// while the stamp is unchanged, so a file that bash rewrote, or that appeared
// after a failed first read, is read again. Copies share the record. Safe
// from any thread: one mutex, held only for a scan and an insert or removal.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::tools {

// What identifies one version of a file; none for a path that names nothing.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;

  static FileStamp of(const struct ::stat& st);
};

struct TrackedRead {
  std::string path;     // as the model is shown it
  uint64_t offset = 0;  // 0-based first line
  uint64_t limit = 0;   // lines asked for
  std::optional<FileStamp> stamp;
  bool operator==(const TrackedRead&) const = default;
};

class ToolState {
 public:
  explicit ToolState(bool tracking);

  // Ok and recorded, or the refusal text when the same window of the same,
  // unchanged file was read before. Records nothing when tracking is off.
  std::expected<void, std::string> track_read(std::string_view path, uint64_t offset, uint64_t limit,
                                              std::optional<FileStamp> stamp);
  // Forgets every read of the path (after write or edit changed it).
  void untrack_read_path(std::string_view path);

  bool tracking() const { return shared_->tracking; }
  std::vector<TrackedRead> reads() const;

 private:
  struct Shared {
    explicit Shared(bool on) : tracking(on) {}
    const bool tracking;
    mutable std::mutex mutex;
    std::vector<TrackedRead> reads;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace agent::tools
