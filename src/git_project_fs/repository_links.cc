#include "git_project_fs/repository_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/beneath.h"
#include "base/error.h"
#include "base/utf8.h"
#include "project_fs/scoping.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;

// Git writes one short line into each link file; anything longer is not its.
constexpr size_t kMaxLinkFileBytes = 4096;
// How much of a file's unexpected text a refusal quotes.
constexpr size_t kShownTextBytes = 160;

// What git wrote into <admin>/commondir when it made the worktree.
constexpr std::string_view kWorktreeCommonDir = "../..";
constexpr std::string_view kGitdirPrefix = "gitdir: ";

std::string shown(const fs::path& p) { return base::make_valid_utf8(p.native()); }

// A link file's text as a refusal quotes it: text a jailed command wrote, so
// cut, made valid UTF-8, and control bytes shown as \xNN (no line breaks or
// terminal escapes reach a log).
std::string shown_text(std::string_view text) {
  const std::string valid = base::make_valid_utf8(base::truncate_utf8(text, kShownTextBytes));
  std::string out;
  for (unsigned char c : valid) {
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kShownTextBytes) out += "...";
  return out;
}

std::unexpected<base::Error> changed(std::string what) { return base::fail(std::string(kLinksChanged) + what); }

std::unexpected<base::Error> unreadable(const fs::path& p, int err) {
  return changed("cannot inspect '" + shown(p) + "': " + std::error_code(err, std::generic_category()).message());
}

enum class Kind { kMissing, kDirectory, kRegular, kLink, kOther };

base::Result<Kind> kind_of(const fs::path& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::kMissing;
    return unreadable(p, errno);
  }
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  if (S_ISREG(st.st_mode)) return Kind::kRegular;
  return Kind::kOther;
}

std::unexpected<base::Error> wrong_kind(const fs::path& p, Kind found) {
  switch (found) {
    case Kind::kMissing: return changed("'" + shown(p) + "' is missing");
    case Kind::kLink: return changed("'" + shown(p) + "' is a symbolic link");
    default: return changed("'" + shown(p) + "' is not a directory");
  }
}

base::Result<void> expect_absent(const fs::path& p, std::string_view why) {
  TRY_ASSIGN(auto kind, kind_of(p));
  if (kind != Kind::kMissing) return changed("'" + shown(p) + "' exists (" + std::string(why) + ")");
  return {};
}

// The text of a small regular file, its one trailing line feed dropped. The
// open follows no link and never waits (a FIFO swapped in opens at once and
// is then refused as not a regular file).
base::Result<std::string> read_link_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return wrong_kind(p, Kind::kMissing);
    if (errno == ELOOP) return wrong_kind(p, Kind::kLink);
    return unreadable(p, errno);
  }
  const base::UniqueFd owned(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return unreadable(p, errno);
  if (!S_ISREG(st.st_mode)) return changed("'" + shown(p) + "' is not a regular file");
  std::string text;
  char buffer[kMaxLinkFileBytes + 1];
  while (text.size() <= kMaxLinkFileBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(p, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.size() > kMaxLinkFileBytes) {
    return changed("'" + shown(p) + "' is larger than " + std::to_string(kMaxLinkFileBytes) + " bytes");
  }
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// `p` as given (made normal) and with its parent's links resolved, as git
// writes it; the second only when the parent resolves.
std::vector<std::string> written_forms(const fs::path& parent, const fs::path& rest) {
  std::vector<std::string> forms{(parent / rest).lexically_normal().native()};
  std::error_code ec;
  const fs::path real = fs::canonical(parent, ec);
  if (!ec) forms.push_back((real / rest).lexically_normal().native());
  return forms;
}

bool is_one_of(std::string_view text, const std::vector<std::string>& forms) {
  for (const auto& form : forms) {
    if (text == form) return true;
  }
  return false;
}

// A main repository: .git a real directory (git's own state; no session
// writes it, and the agent's git is pinned to it). False when there is none.
base::Result<bool> check_main(const fs::path& main) {
  const fs::path git = main / ".git";
  TRY_ASSIGN(auto kind, kind_of(git));
  if (kind == Kind::kMissing) return false;
  if (kind != Kind::kDirectory) return wrong_kind(git, kind);
  return true;
}

// What is missing leads git nowhere (the pinned repository is then not one,
// and git says so); what is there must be as git wrote it.
base::Result<void> check_worktree(const WorktreeLayout& layout) {
  const fs::path& wt = layout.worktree;
  TRY_ASSIGN(auto kind, kind_of(wt));
  if (kind == Kind::kMissing) return {};  // nothing runs there: the spawn says so
  if (kind != Kind::kDirectory) return wrong_kind(wt, kind);
  TRY_ASSIGN(auto main, check_main(layout.main));
  if (!main) return {};

  const fs::path admin = layout.admin_dir();
  const fs::path dot_git = wt / ".git";
  TRY_ASSIGN(auto dot_git_kind, kind_of(dot_git));
  if (dot_git_kind != Kind::kMissing) {
    TRY_ASSIGN(auto line, read_link_file(dot_git));
    const fs::path admin_rest = fs::path(".git") / "worktrees" / layout.name;
    if (!line.starts_with(kGitdirPrefix) ||
        !is_one_of(std::string_view(line).substr(kGitdirPrefix.size()), written_forms(layout.main, admin_rest))) {
      return changed("'" + shown(dot_git) + "' says '" + shown_text(line) + "', not 'gitdir: " + shown(admin) + "'");
    }
  }

  for (const fs::path& dir : {layout.common_dir() / "worktrees", admin}) {
    TRY_ASSIGN(auto dir_kind, kind_of(dir));
    if (dir_kind == Kind::kMissing) return {};
    if (dir_kind != Kind::kDirectory) return wrong_kind(dir, dir_kind);
  }
  const fs::path commondir = admin / "commondir";
  TRY_ASSIGN(auto common, read_link_file(commondir));
  if (common != kWorktreeCommonDir) {
    return changed("'" + shown(commondir) + "' says '" + shown_text(common) + "', not '" +
                   std::string(kWorktreeCommonDir) + "'");
  }
  const fs::path gitdir = admin / "gitdir";
  TRY_ASSIGN(auto back, read_link_file(gitdir));
  if (!is_one_of(back, written_forms(wt, ".git"))) {
    return changed("'" + shown(gitdir) + "' says '" + shown_text(back) + "', not '" + shown(dot_git) + "'");
  }
  return expect_absent(admin / "config.worktree", "the agent's worktrees have no config of their own");
}

}  // namespace

std::optional<WorktreeLayout> session_worktree_layout(const fs::path& dir) {
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path worktree(text);
  const fs::path name = worktree.filename();
  if (name.empty() || worktree.parent_path().filename() != "worktrees") return std::nullopt;
  auto main = project_fs::scoping::project_main_from_session_root(worktree);
  if (!main) return std::nullopt;
  return WorktreeLayout{std::move(*main), worktree, name.string()};
}

base::Result<RepositoryPins> check_repository_links(const fs::path& dir) {
  if (auto layout = session_worktree_layout(dir)) {
    TRY(check_worktree(*layout));
    return RepositoryPins{layout->admin_dir(), layout->common_dir(), layout->worktree};
  }
  TRY_ASSIGN(auto main, check_main(dir));
  RepositoryPins pins;
  if (main) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir, ec);
    pins.common_dir = (ec ? dir : absolute) / ".git";
  }
  return pins;
}

}  // namespace git_project_fs
