#include "sandbox/home_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <system_error>

#include "base/file.h"
#include "telemetry/log.h"

namespace sandbox::os {
namespace fs = std::filesystem;

namespace {

const telemetry::Logger log{"agent::sandbox::os"};

// The shapes of the names tools give their records: histories of shells,
// interpreters and database clients ("fish_history", ".Rhistory",
// "history.sqlite", ".octave_hist", ".histfile"), less's and wget's lists
// (".lesshst", ".wget-hsts"), vim's and neovim's state, the desktop's list of
// recently opened files, and the legacy mongo shell's log.
constexpr const char* kRecordShapes[] = {"*history*", "*_hist*", "*histfile*",     "*hst",     "*hsts",
                                         "*viminfo*", "*.shada", "recently-used*", "*dbshell*"};

// Folders whose every subfolder is a tool's own folder.
constexpr std::string_view kToolContainers[] = {".config", ".cache", ".local/share", ".local/state"};

// How far below a tool folder records are looked for: its entries, and those
// of its subfolders two levels down (".ipython/profile_default/history.sqlite",
// "google-chrome/Default/History").
constexpr int kToolLevels = 3;
// Bounds of one scan, which runs whenever a command's jail is built anew.
constexpr std::size_t kMostListed = 1024;
// A directory this large holds a cache's or a package store's entries, not a
// tool's records: its subfolders are not looked at.
constexpr std::size_t kMostEntriesListed = 4096;

struct Pending {
  fs::path path;
  std::string relative;  // below the home, '/'-separated
  int level;             // below the nearest tool folder (0: the folder itself)
  bool container;
};

bool at_or_below(const fs::path& root, const fs::path& p) {
  return root.lexically_normal() == p.lexically_normal() || base::is_strictly_below(root, p);
}

bool is_container(std::string_view relative) {
  for (std::string_view c : kToolContainers) {
    if (relative == c) return true;
  }
  return false;
}

// The type of an entry without following it.
unsigned char type_of(int dir_fd, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_REG;
}

}  // namespace

bool is_record_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const std::string text(name);
  for (const char* shape : kRecordShapes) {
    if (::fnmatch(shape, text.c_str(), FNM_CASEFOLD) == 0) return true;
  }
  return false;
}

HomeRecords find_home_records(const fs::path& home, const std::vector<fs::path>& skipped_paths) {
  HomeRecords out;
  std::error_code ec;
  const fs::path root = fs::canonical(home, ec);
  if (ec) return out;
  std::vector<fs::path> skipped;
  skipped.reserve(skipped_paths.size());
  for (const auto& p : skipped_paths) {
    const fs::path c = fs::canonical(p, ec);
    skipped.push_back(ec ? p : c);
  }
  auto is_skipped = [&](const fs::path& p) {
    for (const auto& s : skipped) {
      if (at_or_below(s, p)) return true;
    }
    return false;
  };

  std::deque<Pending> queue;
  queue.push_back(Pending{root, "", 0, true});
  bool cut = false;
  while (!queue.empty()) {
    if (out.listed.size() >= kMostListed) {
      cut = true;
      break;
    }
    const Pending dir = std::move(queue.front());
    queue.pop_front();
    // Never through a link: each folder was listed as a directory, and its
    // own name is not followed now.
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    out.listed.push_back(dir.path);
    const bool top = dir.relative.empty();
    std::vector<Pending> below;
    std::size_t entries = 0;
    bool huge = false;
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMostEntriesListed) {
        huge = true;
        break;
      }
      // The home's own files and folders are the user's documents; its
      // dot-entries are the tools'.
      if (top && name.front() != '.') continue;
      const unsigned char type = type_of(fd, *e);
      const fs::path p = dir.path / std::string(name);
      if (is_record_name(name)) {
        if (!is_skipped(p)) out.records.push_back(p);
        continue;
      }
      if (type != DT_DIR) continue;
      const std::string relative = top ? std::string(name) : dir.relative + "/" + std::string(name);
      const bool container = is_container(relative);
      // A container's subfolders are tool folders; a tool folder's subfolders
      // one level further down. A container is listed wherever it lies.
      const int level = top || dir.container ? 0 : dir.level + 1;
      if (!container && level >= kToolLevels) continue;
      if (is_skipped(p)) continue;
      below.push_back(Pending{p, relative, level, container});
    }
    ::closedir(listing);
    if (huge) {
      AGENT_LOG_DEBUG(log, "home directory too large to look for records in", {{"path", dir.path.string()}});
      continue;
    }
    for (auto& b : below) queue.push_back(std::move(b));
  }
  if (cut) AGENT_LOG_DEBUG(log, "home record scan cut short", {{"listed", out.listed.size()}});
  return out;
}

}  // namespace sandbox::os
