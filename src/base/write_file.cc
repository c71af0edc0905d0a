#include "base/write_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/utf8.h"

namespace base {

std::expected<void, WriteAtFailure> write_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                  const WriteAt& how) {
  const std::string target(name);
  std::string tmp = bounded_temporary_sibling_name(name);
  auto failed = [&](WriteAtFailure::Step step, int err) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(WriteAtFailure{step, std::error_code(err, std::generic_category()), std::move(tmp)});
  };
  const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.create_mode);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        WriteAtFailure{WriteAtFailure::Step::kCreate, std::error_code(err, std::generic_category()), std::move(tmp)});
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(WriteAtFailure::Step::kWrite, err);
    }
    done += static_cast<size_t>(n);
  }
  if (how.mode && ::fchmod(fd, *how.mode & 07777) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(WriteAtFailure::Step::kMode, err);
  }
  if (how.sync && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(WriteAtFailure::Step::kSync, err);
  }
  if (::close(fd) != 0) return failed(WriteAtFailure::Step::kClose, errno);
  if (how.replace) {
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0)
      return failed(WriteAtFailure::Step::kRename, errno);
    return {};
  }
  if (::renameat2(dir_fd, tmp.c_str(), dir_fd, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // A file system without RENAME_NOREPLACE: a hard link refuses to replace too.
  if (err == EINVAL) {
    if (::linkat(dir_fd, tmp.c_str(), dir_fd, target.c_str(), 0) == 0) {
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      return {};
    }
    err = errno;
  }
  return failed(WriteAtFailure::Step::kRename, err);
}

std::string bounded_temporary_sibling_name(std::string_view name) {
  std::string tmp = temporary_sibling_name(name);
  if (tmp.size() <= NAME_MAX) return tmp;
  const size_t over = tmp.size() - NAME_MAX;
  const std::string_view kept = truncate_utf8(name, name.size() > over ? name.size() - over : 0);
  return temporary_sibling_name(kept.empty() ? name.substr(0, 1) : kept);
}

}  // namespace base
