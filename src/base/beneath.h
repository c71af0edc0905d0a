// Opening paths beneath a directory so that nothing can lead out of it: not a
// ".." component, not a symbolic link, and not a link swapped in between a
// check and the open (the check and the open are one step).
//
// BeneathRoot holds a descriptor of the directory and its canonical path.
// Every open resolves the relative path from that descriptor with
// openat2(RESOLVE_BENEATH), or, where the kernel lacks it or refuses an
// absolute link, with a walk that opens one component at a time with
// O_NOFOLLOW and reads each link itself. Links whose target stays inside the
// root (relative, or absolute under the canonical path) are followed; any
// step out fails with EXDEV. Blocking; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

template <class T>
using FdResult = std::expected<T, std::error_code>;

class BeneathRoot {
 public:
  // Opens the directory `dir` (which may itself be reached through links:
  // it is the caller's, not the model's).
  static FdResult<BeneathRoot> open(const std::filesystem::path& dir);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& real_path() const { return real_; }

  // Opens `relative` beneath the root with `flags` (O_CLOEXEC is added).
  // An empty path or "." is the root itself. O_NOFOLLOW in `flags` leaves a
  // link in the last component unfollowed, as open(2) does.
  FdResult<UniqueFd> open_at(const std::filesystem::path& relative, int flags, mode_t mode = 0) const;

  // open_at by the component walk alone, as on kernels without openat2.
  FdResult<UniqueFd> open_by_walk(const std::filesystem::path& relative, int flags, mode_t mode = 0) const {
    return walk(relative, flags, mode);
  }

  // The metadata of what `relative` names, links followed beneath the root.
  FdResult<struct ::stat> stat_at(const std::filesystem::path& relative) const;

  // Creates `relative` and its missing parents as directories beneath the
  // root (mode 0777 before the umask). An existing directory is fine.
  std::error_code create_directories(const std::filesystem::path& relative) const;

  // The part of `path` below `root`, compared by whole components ("" for
  // the root itself); nullopt when it lies elsewhere. Pure path text.
  static std::optional<std::filesystem::path> relative_below(const std::filesystem::path& root,
                                                             const std::filesystem::path& path);

 private:
  BeneathRoot(UniqueFd fd, std::filesystem::path real) : fd_(std::move(fd)), real_(std::move(real)) {}
  FdResult<UniqueFd> walk(const std::filesystem::path& relative, int flags, mode_t mode) const;

  UniqueFd fd_;
  std::filesystem::path real_;
};

// Reads the whole of an open file.
FdResult<std::string> read_all(int fd);
// Writes all of `bytes` to an open file.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace base
