/*
 * Changes one file of a directory while holding its "<name>.lock", with every path resolved
 * against the caller's directory descriptor. Both functions take the lock by creating it
 * exclusively and give up with kLockHeld if it exists. Renaming the lock onto the name publishes
 * the new content and releases the lock in one step, while a failure after creation unlinks the
 * lock before the error is returned.
 */
#include "git_project_fs/git_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/beneath.h"
#include "base/utf8.h"

namespace git_project_fs {

base::Result<LockedWrite> write_through_git_lock(int dir_fd, const std::string& name,
                                                 std::optional<std::string_view> bytes) {
  const std::string lock = name + ".lock";
  base::UniqueFd fd(::openat(dir_fd, lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    if (errno == EEXIST) return LockedWrite::kLockHeld;
    return base::fail("creating '" + base::make_valid_utf8(lock) + "': " + std::strerror(errno));
  }
  // The errno arrives as an argument, so the unlinkat here cannot overwrite the one being
  // reported.
  auto failed = [&](const char* step, int err) {
    ::unlinkat(dir_fd, lock.c_str(), 0);
    return base::fail(std::string(step) + " '" + base::make_valid_utf8(name) + "': " + std::strerror(err));
  };
  if (bytes) {
    if (auto written = base::write_all(fd.get(), *bytes)) return failed("writing", written.value());
    // Closed by hand because a late write error can surface at close, and it must stop the rename.
    if (::close(fd.release()) != 0) return failed("closing", errno);
    if (::renameat(dir_fd, lock.c_str(), dir_fd, name.c_str()) != 0) return failed("renaming onto", errno);
    return LockedWrite::kWritten;
  }
  // Here the lock stays empty and only guards the removal; a name already gone counts as removed.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return failed("removing", errno);
  ::unlinkat(dir_fd, lock.c_str(), 0);
  return LockedWrite::kWritten;
}

base::Result<LockedWrite> install_through_git_lock(int dir_fd, const std::string& name, const std::string& prepared) {
  const std::string lock = name + ".lock";
  base::UniqueFd fd(::openat(dir_fd, lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    if (errno == EEXIST) return LockedWrite::kLockHeld;
    return base::fail("creating '" + base::make_valid_utf8(lock) + "': " + std::strerror(errno));
  }
  fd = base::UniqueFd();
  // The prepared file becomes the lock's content, then the file itself.
  if (::renameat(dir_fd, prepared.c_str(), dir_fd, lock.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, lock.c_str(), 0);
    return base::fail("renaming '" + base::make_valid_utf8(prepared) + "': " + std::strerror(err));
  }
  // By now the prepared file exists only as the lock, so a failure here discards its content too.
  if (::renameat(dir_fd, lock.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, lock.c_str(), 0);
    return base::fail("renaming onto '" + base::make_valid_utf8(name) + "': " + std::strerror(err));
  }
  return LockedWrite::kWritten;
}

}  // namespace git_project_fs
