/*
 * Opens a path beneath a held directory descriptor, first with one openat2 call and, if that is
 * unavailable or reports a crossing, with a walk in user space. The walk keeps a queue of names
 * still to visit and a stack of open directories from the root to the current one; a link puts its
 * target's names at the front of the queue, and ".." pops the stack. Metadata lookup and directory
 * creation go through the same open, so they obey the same boundary. Errors travel as error codes
 * taken from errno right after the failing call.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {
namespace fs = std::filesystem;

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// -1 with errno ENOSYS where the kernel has no openat2.
int openat2_beneath(int dir, const char* path, int flags, mode_t mode) {
#ifdef SYS_openat2
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  // openat2 rejects a nonzero mode with EINVAL when nothing can be created, where plain open would
  // ignore it.
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  // After eight tries errno is still EAGAIN or EINTR, and open_at returns that to the caller
  // without trying the walk.
  return -1;
#else
  (void)dir, (void)path, (void)flags, (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

FdResult<std::string> read_link(int fd) {
  std::string target(256, '\0');
  for (;;) {
    // The empty name reads the link that fd itself refers to, so a link swapped in under the same
    // name has no effect.
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return std::unexpected(last_error());
    // readlinkat cuts a long target without an error, so a completely filled buffer may be
    // incomplete: a target of exactly 256 bytes is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

FdResult<BeneathRoot> BeneathRoot::open(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  UniqueFd owned(fd);
  std::error_code ec;
  // The walk compares absolute link targets with this path as text, so it must be free of links
  // and ".." itself.
  fs::path real = fs::canonical(dir, ec);
  if (ec) return std::unexpected(ec);
  return BeneathRoot(std::move(owned), std::move(real));
}

std::optional<fs::path> BeneathRoot::relative_below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    // Whole components are compared: for root "/a/b", the path "/a/bc" fails at "bc" and "/a" runs
    // out early.
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    // Appending an empty component would leave a trailing separator on the result.
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

FdResult<UniqueFd> BeneathRoot::open_at(const fs::path& relative, int flags, mode_t mode) const {
  const std::vector<std::string> parts = parts_of(relative);
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) joined = ".";
  const int fd = openat2_beneath(fd_.get(), joined.c_str(), flags, mode);
  if (fd >= 0) return UniqueFd(fd);
  // EXDEV may be an absolute link that still points inside: the walk knows.
  if (errno != ENOSYS && errno != EPERM && errno != EXDEV) return std::unexpected(last_error());
  // A seccomp filter may answer an unfamiliar call with EPERM, so that is treated like a kernel
  // without openat2. If EPERM was a real refusal, the walk meets it again.
  return walk(relative, flags, mode);
}

FdResult<UniqueFd> BeneathRoot::walk(const fs::path& relative, int flags, mode_t mode) const {
  std::deque<std::string> todo;
  for (auto& part : parts_of(relative)) todo.push_back(std::move(part));
  // The directories from the root down to the current one.
  std::vector<UniqueFd> stack;
  auto reset_to_root = [&]() -> std::error_code {
    stack.clear();
    const int fd = ::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    stack.emplace_back(fd);
    return {};
  };
  if (auto ec = reset_to_root()) return std::unexpected(ec);
  // The walk adds O_NOFOLLOW to its own opens of names, so the caller's wish has to be remembered
  // separately.
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  int links = 0;

  // Puts a link's target in front of what is left to walk.
  auto splice_link = [&](int link_fd) -> std::error_code {
    // Counts over the whole walk, not per component, so a link to itself ends with ELOOP at the
    // 41st visit.
    if (++links > kMaxLinks) return std::error_code(ELOOP, std::generic_category());
    auto target = read_link(link_fd);
    if (!target) return target.error();
    if (target->empty()) return std::error_code(ENOENT, std::generic_category());
    fs::path target_path(*target);
    std::vector<std::string> parts;
    if (target_path.is_absolute()) {
      // Normalizing first folds "..", so a target such as "/r/a/../../x" is compared as "/x" and
      // cannot pass for a path below "/r".
      auto below = relative_below(real_, target_path.lexically_normal());
      if (!below) return std::error_code(EXDEV, std::generic_category());
      if (auto ec = reset_to_root()) return ec;
      parts = parts_of(*below);
    } else {
      // A relative target starts at the directory that holds the link, which is still on top of
      // the stack. Its ".." parts are kept for the main loop to judge.
      for (const auto& part : target_path) {
        const std::string s = part.string();
        if (!s.empty() && s != ".") parts.push_back(s);
      }
    }
    // An absolute link to the root itself, or a link to ".", adds no names. If it came last, the
    // loop ends and the open after it takes the directory on top of the stack.
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return {};
  };

  if (todo.empty()) {
    const int fd = ::openat(fd_.get(), ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return UniqueFd(fd);
  }
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // Only the root is left on the stack, so one more step up would leave it. Otherwise the step
      // returns to a descriptor already held, which a concurrent rename cannot redirect.
      if (stack.size() == 1) return std::unexpected(std::error_code(EXDEV, std::generic_category()));
      stack.pop_back();
      if (todo.empty()) {
        const int fd = ::openat(stack.back().get(), ".", flags | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected(last_error());
        return UniqueFd(fd);
      }
      continue;
    }
    // Borrowed from the stack: splice_link may clear the stack and close this descriptor, so it
    // must not be used after that call.
    const int dir = stack.back().get();
    if (todo.empty()) {
      const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        // Without O_PATH, an open with O_NOFOLLOW succeeds only on something that is not a link,
        // so no further check is needed.
        if (!follow_last || (flags & O_PATH) == 0) return UniqueFd(fd);
        // O_PATH|O_NOFOLLOW opens a link itself; follow it by hand.
        struct ::stat st {};
        if (::fstat(fd, &st) != 0) {
          // Saved before close, which may overwrite errno.
          const auto ec = last_error();
          ::close(fd);
          return std::unexpected(ec);
        }
        if (!S_ISLNK(st.st_mode)) return UniqueFd(fd);
        UniqueFd link(fd);
        if (auto ec = splice_link(link.get())) return std::unexpected(ec);
        continue;
      }
      const auto open_error = last_error();
      if (!follow_last) return std::unexpected(open_error);
      const int link = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (link < 0) return std::unexpected(open_error);
      UniqueFd link_fd(link);
      struct ::stat st {};
      // The second open only asks whether a link caused the failure. If not, the first error is
      // the one to report, such as ENOENT for a missing name.
      if (::fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) return std::unexpected(open_error);
      if (auto ec = splice_link(link)) return std::unexpected(ec);
      continue;
    }
    // O_NOFOLLOW yields the link itself here, even when the caller wants links followed, so that
    // its target can be checked before any step is taken.
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    UniqueFd next(fd);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (S_ISLNK(st.st_mode)) {
      if (auto ec = splice_link(fd)) return std::unexpected(ec);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
    stack.push_back(std::move(next));
  }
  // The last component was a link to a directory above (".." spliced in).
  const int fd = ::openat(stack.back().get(), ".", flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

FdResult<struct ::stat> BeneathRoot::stat_at(const fs::path& relative) const {
  TRY_ASSIGN(auto fd, open_at(relative, O_PATH));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  return st;
}

std::error_code BeneathRoot::create_directories(const fs::path& relative) const {
  const std::vector<std::string> parts = parts_of(relative);
  fs::path done;
  for (const auto& part : parts) {
    const fs::path parent = done;
    done /= part;
    // Any failure leads to the attempt below; a path that leaves the root is still refused,
    // because the directory is opened again after mkdirat.
    if (open_at(done, O_PATH | O_DIRECTORY)) continue;
    auto parent_fd = open_at(parent, O_PATH | O_DIRECTORY);
    if (!parent_fd) return parent_fd.error();
    // mkdirat gets a single name and a parent already opened beneath the root. EEXIST may mean
    // another process was faster, or that a file or link has the name; the open that follows
    // decides.
    if (::mkdirat(parent_fd->get(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    auto made = open_at(done, O_PATH | O_DIRECTORY);
    if (!made) return made.error();
  }
  return {};
}

FdResult<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::error_code write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One write may take fewer bytes than offered, so the next starts at the first byte not yet
    // written.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace base
