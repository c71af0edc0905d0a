#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ids.h"
#include "base/write_file.h"

namespace base {
namespace fs = std::filesystem;

namespace {
Error errno_error(const std::string& what) {
  return Error(what + ": " + std::strerror(errno) + " (os error " + std::to_string(errno) + ")");
}
}  // namespace

Result<void> atomic_write(const fs::path& target, std::string_view contents) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(errno_error("opening " + dir.string()));
  auto wrote = write_file_at(dir_fd, target.filename().string(), contents, WriteAt{.sync = true});
  ::close(dir_fd);
  if (wrote) return {};
  const WriteAtFailure& f = wrote.error();
  errno = f.error.value();
  const std::string tmp = (dir / f.temporary).string();
  switch (f.step) {
    case WriteAtFailure::Step::kCreate: return fail(errno_error("creating " + tmp));
    case WriteAtFailure::Step::kWrite: return fail(errno_error("writing " + tmp));
    case WriteAtFailure::Step::kRename: return fail(errno_error("renaming into " + target.string()));
    default: return fail(errno_error("flushing " + tmp));
  }
}

namespace {
constexpr std::string_view kTemporaryMark = ".nivra-tmp";
}  // namespace

std::string temporary_sibling_name(std::string_view name) {
  std::string out = ".";
  out += name;
  out += kTemporaryMark;
  out += '-';
  out += new_uuid_v4();
  return out;
}

bool is_temporary_sibling(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  // The last mark counts: ".a.nivra-tmp.b" is an ordinary file.
  const std::size_t at = name.rfind(kTemporaryMark);
  if (at == std::string_view::npos || at < 2) return false;
  const std::string_view rest = name.substr(at + kTemporaryMark.size());
  return rest.empty() || (rest[0] == '-' && rest.size() > 1);
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_error("opening " + path.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(errno_error("reading " + path.string()));
  return std::move(ss).str();
}

bool is_plain_segment(std::string_view id) {
  // A leading '.' covers "." and "..", and keeps ids off the hidden state
  // entries of a directory (.nivra, .git).
  if (id.empty() || id.front() == '.') return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool is_strictly_below(const fs::path& root, const fs::path& target) {
  const fs::path r = root.lexically_normal();
  const fs::path t = target.lexically_normal();
  auto ri = r.begin();
  auto ti = t.begin();
  for (; ri != r.end(); ++ri, ++ti) {
    if (ri->empty()) continue;  // trailing separator
    if (ti == t.end() || *ri != *ti) return false;
  }
  for (; ti != t.end(); ++ti) {
    if (!ti->empty() && *ti != "." && *ti != "..") return true;
    if (*ti == "..") return false;
  }
  return false;
}

}  // namespace base
