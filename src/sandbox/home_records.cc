#include "sandbox/home_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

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
// A text each shape holds, so that most names need no pattern match.
constexpr std::string_view kShapeWords[] = {"hist", "hst", "viminfo", "shada", "recently-used", "dbshell"};

// Folders whose every subfolder is a tool's own folder.
constexpr std::string_view kToolContainers[] = {".config", ".cache", ".local/share", ".local/state"};

// Trees of what package managers, build tools and editors fetched or built,
// which hold no record: passed over, neither listed nor masked. They are the
// bulk of a developer's home (thousands of folders each).
constexpr std::string_view kBulkTrees[] = {
    // Go's and Mesa's build caches, Python's, JavaScript's and native build
    // tools' download caches, browsers fetched for tests, IDE indexes,
    // downloaded models.
    ".cache/go-build",
    ".cache/mesa_shader_cache",
    ".cache/mesa_shader_cache_db",
    ".cache/pip",
    ".cache/uv",
    ".cache/pypoetry",
    ".cache/yarn",
    ".cache/pnpm",
    ".cache/node-gyp",
    ".cache/bazel",
    ".cache/ccache",
    ".cache/sccache",
    ".cache/coursier",
    ".cache/ms-playwright",
    ".cache/puppeteer",
    ".cache/Cypress",
    ".cache/electron",
    ".cache/JetBrains",
    ".cache/deno",
    ".cache/golangci-lint",
    ".cache/pre-commit",
    ".cache/huggingface/hub",
    ".cache/huggingface/datasets",
    ".cache/torch",
    // npm, yarn and pnpm stores.
    ".npm/_cacache",
    ".npm/_npx",
    ".yarn/cache",
    ".yarn/berry/cache",
    ".local/share/pnpm",
    ".pnpm-store",
    // Maven, Gradle, Ivy and sbt.
    ".m2/repository",
    ".gradle/caches",
    ".gradle/wrapper",
    ".gradle/native",
    ".ivy2/cache",
    ".sbt/boot",
    // Rust, Haskell, OCaml, Julia and .NET packages and toolchains.
    ".cargo/registry",
    ".cargo/git",
    ".rustup/toolchains",
    ".rustup/downloads",
    ".stack",
    ".ghcup",
    ".opam",
    ".julia/packages",
    ".julia/artifacts",
    ".julia/compiled",
    ".nuget/packages",
    ".dotnet",
    // Versions of Node, Python and Ruby, their environments and packages.
    ".nvm/versions",
    ".nvm/.cache",
    ".pyenv/versions",
    ".rbenv/versions",
    ".conda/pkgs",
    ".local/lib",
    ".local/share/virtualenvs",
    ".local/share/gem",
    ".gem/ruby",
    // Editors' extensions and remote servers (their user data is looked at).
    ".vscode/extensions",
    ".vscode-oss/extensions",
    ".vscode-server/bin",
    ".vscode-server/cli",
    ".vscode-server/extensions",
    ".cursor/extensions",
    ".cursor-server/bin",
    ".cursor-server/cli",
    ".cursor-server/extensions",
    // Container images.
    ".local/share/containers",
};
// The same by name, wherever such a folder lies.
constexpr std::string_view kBulkNames[] = {"node_modules", "site-packages", "__pycache__", ".git"};

// How far below a tool folder records are looked for: its entries, and those
// of its subfolders two levels down (".ipython/profile_default/history.sqlite",
// "Code/User/History").
constexpr int kToolLevels = 3;
// Bounds of one scan, which runs whenever a command's jail is built anew:
// folders looked into, and entries of one folder (more than that is a
// cache's or a store's folder, not a tool's records).
constexpr std::size_t kMostLooked = 1024;
constexpr std::size_t kMostEntriesListed = 4096;
// Above this many masks (each is a mount of every command's start), records
// are masked by their tools' folders instead.
constexpr std::size_t kMostMasks = 256;

// Which folders are looked into first. The home, the containers and the
// folders on the way to what stays visible are always listed, whole; then
// the tools' folders, where records live; `.cache` last.
enum Rank { kAlways = 0, kTools = 1, kCaches = 2, kRanks = 3 };

struct Pending {
  fs::path path;
  std::string relative;  // below the home, '/'-separated
  int level;             // below the nearest tool folder (0: the folder itself)
  bool container;
  Rank rank;
};

// `p` lies at or below `root`; both are normal absolute texts.
bool at_or_below(const std::string& root, const std::string& p) {
  if (!p.starts_with(root)) return false;
  return p.size() == root.size() || p[root.size()] == '/' || root == "/";
}

std::string normal_text(const fs::path& p) {
  std::error_code ec;
  const fs::path c = fs::canonical(p, ec);
  std::string text = (ec ? p.lexically_normal() : c).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_container(std::string_view relative) {
  return std::find(std::begin(kToolContainers), std::end(kToolContainers), relative) != std::end(kToolContainers);
}

// A folder that holds a container (".local").
bool holds_container(std::string_view relative) {
  for (std::string_view c : kToolContainers) {
    if (c.size() > relative.size() && c.starts_with(relative) && c[relative.size()] == '/') return true;
  }
  return false;
}

bool is_bulk(std::string_view relative, std::string_view name) {
  return std::find(std::begin(kBulkTrees), std::end(kBulkTrees), relative) != std::end(kBulkTrees) ||
         std::find(std::begin(kBulkNames), std::end(kBulkNames), name) != std::end(kBulkNames);
}

// The tool folder an entry belongs to (relative): its first ancestor-or-self
// that is neither a container nor holds one.
std::string tool_folder_of(const std::string& relative) {
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = relative.find('/', end + 1);
    const std::string prefix = relative.substr(0, end);
    if (!is_container(prefix) && !holds_container(prefix)) return prefix;
  }
  return relative;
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

// A scan runs for every new jail: each warning is said once per process.
void warn_once(const std::string& key, std::string_view message, telemetry::Fields fields) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (!said.insert(key).second) return;
  }
  log.warn(message, std::move(fields));
}

}  // namespace

bool is_record_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  std::string text(name);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::none_of(std::begin(kShapeWords), std::end(kShapeWords),
                   [&](std::string_view w) { return lower.find(w) != std::string::npos; })) {
    return false;
  }
  for (const char* shape : kRecordShapes) {
    if (::fnmatch(shape, text.c_str(), FNM_CASEFOLD) == 0) return true;
  }
  return false;
}

HomeRecords find_home_records(const fs::path& home, const HomeScan& scan) {
  HomeRecords out;
  std::error_code ec;
  const fs::path root = fs::canonical(home, ec);
  if (ec) return out;
  std::vector<std::string> skipped;
  std::vector<std::string> kept;
  for (const auto& p : scan.skipped) skipped.push_back(normal_text(p));
  for (const auto& p : scan.kept) kept.push_back(normal_text(p));
  auto is_skipped = [&](const std::string& p) {
    return std::any_of(skipped.begin(), skipped.end(), [&](const std::string& s) { return at_or_below(s, p); });
  };
  auto holds_kept = [&](const std::string& p) {
    return std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return at_or_below(p, k); });
  };

  std::deque<Pending> queues[kRanks];
  queues[kAlways].push_back(Pending{root, "", 0, true, kAlways});
  std::vector<fs::path> records;
  std::vector<fs::path> whole;  // too large to look through
  std::vector<fs::path> left;   // not reached within the bound
  std::size_t looked = 0;
  for (;;) {
    int rank = 0;
    while (rank < kRanks && queues[rank].empty()) ++rank;
    if (rank == kRanks) break;
    if (rank != kAlways && looked >= kMostLooked) {
      // Out of bounds: what is left is hidden, not shown unscanned.
      for (int r = kTools; r < kRanks; ++r) {
        for (auto& p : queues[r]) left.push_back(std::move(p.path));
      }
      warn_once("cut", "home record scan reached its bound; the folders left are masked whole",
                {{"listed", out.listed.size()}, {"masked", left.size()}});
      break;
    }
    const Pending dir = std::move(queues[rank].front());
    queues[rank].pop_front();
    // Never through a link: each folder was listed as a directory, and its
    // own name is not followed now.
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    if (rank != kAlways) ++looked;
    const bool top = dir.relative.empty();
    std::vector<fs::path> found;
    std::vector<Pending> below;
    std::size_t entries = 0;
    bool huge = false;
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMostEntriesListed && rank != kAlways) {
        huge = true;
        break;
      }
      // The home's own files and folders are the user's documents; its
      // dot-entries are the tools'.
      if (top && name.front() != '.') continue;
      const bool record = is_record_name(name);
      const unsigned char type = type_of(fd, *e);
      if (!record && type != DT_DIR) continue;
      fs::path p = dir.path / std::string(name);
      const std::string text = p.string();
      if (is_skipped(text)) continue;
      const bool keeper = type == DT_DIR && holds_kept(text);
      if (record && !keeper) {
        found.push_back(std::move(p));
        continue;
      }
      if (type != DT_DIR) continue;
      std::string relative = top ? std::string(name) : dir.relative + "/" + std::string(name);
      if (is_bulk(relative, name)) continue;
      const bool container = is_container(relative);
      // A container's subfolders are tool folders; a tool folder's subfolders
      // one level further down. A container is listed wherever it lies.
      const int level = top || dir.container ? 0 : dir.level + 1;
      if (!container && level >= kToolLevels) continue;
      Rank r = kTools;
      if (container || keeper || holds_container(relative)) {
        r = kAlways;
      } else if (relative.starts_with(".cache/")) {
        r = kCaches;
      }
      below.push_back(Pending{std::move(p), std::move(relative), level, container, r});
    }
    ::closedir(listing);
    if (huge) {
      // Its entries past the bound are unseen: the folder is masked whole.
      warn_once("huge:" + dir.path.string(), "home folder too large to look through for records; masked whole",
                {{"path", dir.path.string()}});
      whole.push_back(dir.path);
      continue;
    }
    out.listed.push_back(dir.path);
    for (auto& f : found) records.push_back(std::move(f));
    for (auto& b : below) queues[b.rank].push_back(std::move(b));
  }

  // Each mask is a mount of every command's start. Past the bound a tool's
  // folder stands for the folders left in it, then, if that is not enough,
  // for its records; never a folder that holds one that must stay visible.
  auto outermost = [](std::vector<fs::path>& masks) {
    std::sort(masks.begin(), masks.end());
    std::vector<fs::path> kept_masks;
    for (auto& m : masks) {
      if (!kept_masks.empty() && at_or_below(kept_masks.back().string(), m.string())) continue;
      kept_masks.push_back(std::move(m));
    }
    masks = std::move(kept_masks);
  };
  const std::size_t prefix = root.string().size() + 1;
  auto by_tool = [&](std::vector<fs::path>& masks, std::vector<fs::path>& folders) {
    for (auto& m : masks) {
      const fs::path folder = root / tool_folder_of(m.string().substr(prefix));
      if (folder == m || holds_kept(folder.string())) continue;
      m = folder;
      folders.push_back(folder);
    }
    outermost(masks);
  };
  if (records.size() + whole.size() + left.size() > kMostMasks) by_tool(left, whole);
  whole.insert(whole.end(), left.begin(), left.end());
  std::vector<fs::path> masks = std::move(records);
  masks.insert(masks.end(), whole.begin(), whole.end());
  outermost(masks);
  if (masks.size() > kMostMasks) {
    by_tool(masks, whole);
    warn_once("many", "many records in the home; their tools' folders are masked whole", {{"masks", masks.size()}});
  }
  std::erase_if(whole, [&](const fs::path& w) { return !std::binary_search(masks.begin(), masks.end(), w); });
  std::sort(whole.begin(), whole.end());
  whole.erase(std::unique(whole.begin(), whole.end()), whole.end());
  out.records = std::move(masks);
  out.masked_whole = std::move(whole);
  return out;
}

}  // namespace sandbox::os
