#include "git_project_fs/main_repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/beneath.h"
#include "base/utf8.h"
#include "git_project_fs/repository_links.h"
#include "telemetry/log.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;

const telemetry::Logger kLog{"git_project_fs"};

// A ref file holds one short line; packed-refs and shallow may be long.
constexpr size_t kMaxRefFileBytes = 4096;
constexpr size_t kMaxListFileBytes = size_t{256} << 20;
// Deeper ref directories than this are not looked into.
constexpr int kMaxRefDepth = 32;

constexpr std::string_view kSymrefPrefix = "ref: ";
constexpr std::string_view kHeadsPrefix = "refs/heads/";
constexpr std::string_view kOriginHead = "refs/remotes/origin/HEAD";
constexpr std::string_view kOriginPrefix = "refs/remotes/origin/";

std::string shown(const fs::path& p) { return base::make_valid_utf8(p.native()); }

std::unexpected<base::Error> refused(std::string what) { return base::fail(std::string(kLinksChanged) + what); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An object id as git writes one (SHA-1 or SHA-256), not the null id.
bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  if (!std::all_of(text.begin(), text.end(), is_hex)) return false;
  return text.find_first_not_of('0') != std::string_view::npos;
}

// A full ref name git accepts below refs/: no empty, "." or ".." part, no
// part ending in ".lock", none of the bytes git refuses in a name.
bool is_ref_name(std::string_view name) {
  if (!name.starts_with("refs/")) return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    if (part.empty() || part.starts_with('.') || part.ends_with(".lock")) return false;
    i = j + 1;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\') {
      return false;
    }
  }
  return name.find("..") == std::string_view::npos && name.find("@{") == std::string_view::npos;
}

enum class Kind { kMissing, kDirectory, kRegular, kLink, kOther };

Kind kind_at(int dirfd, const char* name) {
  struct ::stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kMissing;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  if (S_ISREG(st.st_mode)) return Kind::kRegular;
  return Kind::kOther;
}

base::UniqueFd open_dir_at(int dirfd, const char* name) {
  return base::UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The text of a regular file below `dirfd`, never through a link and never
// waiting (a FIFO opens at once and is then not regular); nullopt when it is
// missing, not a regular file, unreadable or larger than `limit`.
std::optional<std::string> read_at(int dirfd, const char* name, size_t limit) {
  base::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  auto text = base::read_all(fd.get());
  if (!text || text->size() > limit) return std::nullopt;
  return std::move(*text);
}

// The first line of a ref file's text.
std::string_view ref_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Replaces `name` below `dirfd` with `text` through git's lock file
// "<name>.lock" (a held lock: false, nothing written). A link at `name` is
// replaced, never written through.
bool replace_at(int dirfd, const std::string& name, std::string_view text) {
  const std::string lock = name + ".lock";
  base::UniqueFd fd(::openat(dirfd, lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  const bool written = !base::write_all(fd.get(), text) && ::close(fd.release()) == 0;
  if (!written || ::renameat(dirfd, lock.c_str(), dirfd, name.c_str()) != 0) {
    ::unlinkat(dirfd, lock.c_str(), 0);
    return false;
  }
  return true;
}

// The names in the open directory `dirfd`, "." and ".." left out, sorted;
// nullopt when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int dirfd) {
  DIR* listing = ::fdopendir(::dup(dirfd));
  if (listing == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes an entry below `dirfd` (a directory with all it holds), never
// following a link.
bool remove_at(int dirfd, const char* name, Kind kind) {
  if (kind != Kind::kDirectory) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  base::UniqueFd dir = open_dir_at(dirfd, name);
  if (!dir.valid()) return false;
  const auto names = names_in(dir.get());
  if (!names) return false;
  for (const auto& n : *names) remove_at(dir.get(), n.c_str(), kind_at(dir.get(), n.c_str()));
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

void warn_repaired(std::string_view message, const fs::path& p, std::string_view reason) {
  kLog.warn(message, {{"path", shown(p)}, {"reason", std::string(reason)}});
}

// Whether the object store holds an object, as far as a quick look tells:
// a loose file, or a name in a pack index (version 2). Where it cannot tell
// (alternates, an index of another form) it says yes.
class ObjectStore {
 public:
  explicit ObjectStore(const fs::path& objects) : objects_(objects) {
    dir_ = base::UniqueFd(::open(objects.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_.valid() || kind_at(dir_.get(), "info/alternates") != Kind::kMissing) unsure_ = true;
    list_indexes();
  }

  // A miss is looked at twice, the second time with the packs listed
  // afresh: a repack may have moved the object from its loose file into a
  // pack made after the first listing.
  bool may_hold(std::string_view id) {
    if (unsure_) return true;
    std::string raw;
    for (size_t i = 0; i + 1 < id.size(); i += 2) {
      raw += static_cast<char>(std::stoi(std::string(id.substr(i, 2)), nullptr, 16));
    }
    if (holds(id, raw)) return true;
    list_indexes();
    return holds(id, raw);
  }

 private:
  void list_indexes() {
    indexes_.clear();
    std::error_code ec;
    for (fs::directory_iterator it(objects_ / "pack", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".idx") indexes_.push_back(it->path());
    }
  }

  bool holds(std::string_view id, const std::string& raw) const {
    const std::string loose = std::string(id.substr(0, 2)) + "/" + std::string(id.substr(2));
    if (kind_at(dir_.get(), loose.c_str()) == Kind::kRegular) return true;
    for (const auto& index : indexes_) {
      const auto found = index_holds(index, raw);
      if (!found || *found) return true;
    }
    return false;
  }

  // nullopt: not an index this can read.
  static std::optional<bool> index_holds(const fs::path& index, const std::string& raw) {
    base::UniqueFd fd(::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    unsigned char header[8 + 256 * 4];
    if (::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
    static constexpr unsigned char kMagic[] = {0xff, 't', 'O', 'c', 0, 0, 0, 2};
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
    auto fanout = [&header](int i) -> uint32_t {
      const unsigned char* p = header + 8 + i * 4;
      return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    };
    const int first = static_cast<unsigned char>(raw[0]);
    uint32_t lo = first == 0 ? 0 : fanout(first - 1);
    uint32_t hi = fanout(first);
    if (lo > hi) return std::nullopt;
    std::string name(raw.size(), '\0');
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const off_t at = static_cast<off_t>(sizeof header) + static_cast<off_t>(mid) * static_cast<off_t>(raw.size());
      if (::pread(fd.get(), name.data(), name.size(), at) != static_cast<ssize_t>(name.size())) return std::nullopt;
      const int order = std::memcmp(name.data(), raw.data(), raw.size());
      if (order == 0) return true;
      if (order < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return false;
  }

  fs::path objects_;
  base::UniqueFd dir_;
  bool unsure_ = false;
  std::vector<fs::path> indexes_;
};

// What the refs say once the broken ones are gone: ref name to its line
// (an object id, or "ref: <name>").
using Refs = std::map<std::string, std::string>;

// Walks the loose refs below `dirfd` (named `prefix`), removing what git
// could not read and branches whose object is gone; the rest into `refs`.
void scan_loose_refs(int dirfd, const fs::path& where, const std::string& prefix, int depth, ObjectStore& store,
                     Refs& refs) {
  const auto names = names_in(dirfd);
  if (!names) return;
  for (const auto& name : *names) {
    if (name.ends_with(".lock")) continue;  // git's own, at work or left behind; never read as a ref
    const std::string ref = prefix + name;
    const char* entry = name.c_str();
    const Kind kind = kind_at(dirfd, entry);
    std::string why;
    if (kind == Kind::kDirectory) {
      if (depth >= kMaxRefDepth) continue;
      base::UniqueFd sub = open_dir_at(dirfd, entry);
      if (sub.valid()) scan_loose_refs(sub.get(), where / name, ref + "/", depth + 1, store, refs);
      continue;
    }
    if (kind == Kind::kMissing) continue;
    if (kind == Kind::kLink) {
      why = "a ref that is a symbolic link";
    } else if (kind == Kind::kOther) {
      why = "a ref that is not a regular file";
    } else if (auto text = read_at(dirfd, entry, kMaxRefFileBytes); !text) {
      why = "a ref that cannot be read";
    } else {
      const std::string line(ref_line(*text));
      if (is_object_id(line)) {
        if (!ref.starts_with(kHeadsPrefix) || store.may_hold(line)) {
          refs[ref] = line;
          continue;
        }
        why = "a branch whose commit the repository does not hold";
      } else if (line.starts_with(kSymrefPrefix) && is_ref_name(line.substr(kSymrefPrefix.size()))) {
        refs[ref] = line;
        continue;
      } else {
        why = "a ref git cannot read";
      }
    }
    if (remove_at(dirfd, entry, kind))
      warn_repaired("removed a broken ref from the main repository", where / name, why);
  }
}

// One of the repository's list files (packed-refs, shallow): none when it
// is missing; one that is not a regular file, or cannot be read, is refused.
base::Result<std::optional<std::string>> read_list_file(int gitfd, const fs::path& git, const char* name) {
  const fs::path p = git / name;
  const Kind kind = kind_at(gitfd, name);
  if (kind == Kind::kMissing) return std::optional<std::string>();
  if (kind != Kind::kRegular) return refused("'" + shown(p) + "' is not a regular file");
  auto text = read_at(gitfd, name, kMaxListFileBytes);
  if (!text) return refused("cannot read '" + shown(p) + "'");
  return std::optional<std::string>(std::move(*text));
}

// packed-refs without the lines git cannot read; its entries into `refs`
// where no loose ref of the name holds.
base::Result<void> check_packed_refs(int gitfd, const fs::path& git, Refs& refs) {
  const fs::path p = git / "packed-refs";
  TRY_ASSIGN(const auto text, read_list_file(gitfd, git, "packed-refs"));
  if (!text) return {};
  std::string kept;
  bool dropped = false;
  bool last_kept = false;
  const auto lines = lines_of(*text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    bool keep = false;
    if (i == 0 && line.starts_with("# pack-refs with:")) {
      keep = true;
    } else if (line.starts_with('^')) {
      keep = last_kept && is_object_id(line.substr(1));
    } else if (const size_t space = line.find(' '); space != std::string_view::npos) {
      const std::string_view id = line.substr(0, space);
      const std::string_view name = line.substr(space + 1);
      keep = is_object_id(id) && is_ref_name(name);
      if (keep) refs.emplace(std::string(name), std::string(id));
    }
    last_kept = keep && !line.starts_with('#');
    if (keep) {
      kept.append(line);
      kept += '\n';
    } else {
      dropped = true;
    }
  }
  if (dropped && replace_at(gitfd, "packed-refs", kept)) {
    warn_repaired("dropped lines git cannot read from the main repository", p, "packed-refs");
  }
  return {};
}

// shallow without lines that are no object ids.
base::Result<void> check_shallow(int gitfd, const fs::path& git) {
  const fs::path p = git / "shallow";
  TRY_ASSIGN(const auto text, read_list_file(gitfd, git, "shallow"));
  if (!text) return {};
  std::string kept;
  bool dropped = false;
  for (std::string_view line : lines_of(*text)) {
    if (is_object_id(line)) {
      kept.append(line);
      kept += '\n';
    } else {
      dropped = true;
    }
  }
  if (!dropped) return {};
  if (kept.empty()) {
    if (::unlinkat(gitfd, "shallow", 0) == 0) warn_repaired("removed a file git cannot read", p, "no cut left");
  } else if (replace_at(gitfd, "shallow", kept)) {
    warn_repaired("dropped lines git cannot read from the main repository", p, "shallow");
  }
  return {};
}

bool lies_below(const fs::path& dir, const fs::path& p) {
  auto d = dir.begin();
  auto c = p.begin();
  for (; d != dir.end(); ++d, ++c) {
    if (d->empty()) continue;
    if (c == p.end() || *c != *d) return false;
  }
  return true;
}

// objects a real directory; its info a real directory; alternates only to
// stores no session can write.
base::Result<void> check_object_info(int gitfd, const fs::path& git) {
  const fs::path objects = git / "objects";
  const Kind objects_kind = kind_at(gitfd, "objects");
  if (objects_kind == Kind::kMissing) return {};
  if (objects_kind != Kind::kDirectory) return refused("'" + shown(objects) + "' is not a directory");
  base::UniqueFd objectsfd = open_dir_at(gitfd, "objects");
  if (!objectsfd.valid()) return {};
  const Kind info_kind = kind_at(objectsfd.get(), "info");
  if (info_kind == Kind::kMissing) return {};
  if (info_kind != Kind::kDirectory) {
    if (remove_at(objectsfd.get(), "info", info_kind)) {
      warn_repaired("removed a file planted in the main repository", objects / "info", "not a directory");
    }
    return {};
  }
  base::UniqueFd infofd = open_dir_at(objectsfd.get(), "info");
  if (!infofd.valid()) return {};
  const fs::path alternates = objects / "info/alternates";
  const Kind kind = kind_at(infofd.get(), "alternates");
  if (kind == Kind::kMissing) return {};
  std::optional<std::string> text;
  if (kind == Kind::kRegular) text = read_at(infofd.get(), "alternates", kMaxRefFileBytes * 16);
  // Stores where a session's commands write: the workspace (the project's
  // main directory with its worktrees, the private home) and /tmp.
  std::error_code ec;
  const fs::path workspace = fs::weakly_canonical(git.parent_path().parent_path(), ec);
  std::string kept;
  bool dropped = !text.has_value();
  for (std::string_view line : text ? lines_of(*text) : std::vector<std::string_view>{}) {
    const std::string_view trimmed = base::trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) {
      kept.append(line);
      kept += '\n';
      continue;
    }
    fs::path target(std::string{trimmed});
    if (target.is_relative()) target = objects / target;
    const fs::path real = fs::canonical(target, ec);
    const bool usable = !ec && fs::is_directory(real, ec) && !ec &&
                        !(!workspace.empty() && lies_below(workspace, real)) && !lies_below("/tmp", real);
    if (usable) {
      kept.append(line);
      kept += '\n';
    } else {
      dropped = true;
    }
  }
  if (!dropped) return {};
  if (kept.empty() || !text) {
    if (remove_at(infofd.get(), "alternates", kind)) {
      warn_repaired("removed a file planted in the main repository", alternates,
                    "it leads to objects a session can write");
    }
  } else if (replace_at(infofd.get(), "alternates", kept)) {
    warn_repaired("dropped alternates a session can write from the main repository", alternates,
                  "they lead to objects a session can write");
  }
  return {};
}

// Makes `ref` (below refs/heads) name `id` as a loose ref.
bool write_branch(const fs::path& git, const std::string& ref, const std::string& id) {
  auto root = base::BeneathRoot::open(git);
  if (!root) return false;
  const fs::path rel(ref);
  if (root->create_directories(rel.parent_path())) return false;
  auto dir = root->open_at(rel.parent_path(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return false;
  return replace_at(dir->get(), rel.filename().string(), id + "\n");
}

std::optional<std::string> object_of(const Refs& refs, const std::string& ref) {
  auto it = refs.find(ref);
  if (it == refs.end() || !is_object_id(it->second)) return std::nullopt;
  return it->second;
}

// HEAD a regular file naming a branch that exists, or a commit.
base::Result<void> check_head(int gitfd, const fs::path& git, const Refs& refs) {
  const fs::path p = git / "HEAD";
  const Kind kind = kind_at(gitfd, "HEAD");
  if (kind == Kind::kMissing) return {};  // no repository: git says so
  std::optional<std::string> text;
  if (kind == Kind::kRegular) text = read_at(gitfd, "HEAD", kMaxRefFileBytes);
  std::string line = text ? std::string(ref_line(*text)) : std::string();
  std::string named;  // the branch HEAD names, when it names one
  if (line.starts_with(kSymrefPrefix) && line.substr(kSymrefPrefix.size()).starts_with(kHeadsPrefix) &&
      is_ref_name(line.substr(kSymrefPrefix.size()))) {
    named = line.substr(kSymrefPrefix.size());
    if (refs.contains(named)) return {};
  } else if (text && is_object_id(line)) {
    return {};
  }
  const bool any_branch =
      std::any_of(refs.begin(), refs.end(), [](const auto& r) { return r.first.starts_with(kHeadsPrefix); });
  if (!named.empty() && !any_branch && !refs.contains(std::string(kOriginPrefix) + named.substr(kHeadsPrefix.size()))) {
    return {};  // a new repository: no commit yet, and git says so
  }
  // The branch HEAD names, made again from its remote-tracking ref.
  if (!named.empty()) {
    if (auto id = object_of(refs, std::string(kOriginPrefix) + named.substr(kHeadsPrefix.size()))) {
      if (write_branch(git, named, *id)) {
        warn_repaired("made the main repository's branch again from its remote", git / named,
                      "HEAD names a branch that is gone");
        return {};
      }
    }
  }
  // The default branch as the clone recorded it.
  std::string branch;
  if (auto it = refs.find(std::string(kOriginHead)); it != refs.end() && it->second.starts_with(kSymrefPrefix)) {
    const std::string target = it->second.substr(kSymrefPrefix.size());
    if (target.starts_with(kOriginPrefix)) branch = target.substr(kOriginPrefix.size());
  }
  if (!branch.empty()) {
    const std::string local = std::string(kHeadsPrefix) + branch;
    bool present = refs.contains(local);
    if (!present) {
      if (auto id = object_of(refs, std::string(kOriginPrefix) + branch)) present = write_branch(git, local, *id);
    }
    if (present && replace_at(gitfd, "HEAD", std::string(kSymrefPrefix) + local + "\n")) {
      warn_repaired("pointed the main repository's HEAD back at its default branch", p,
                    named.empty() ? "HEAD named no branch" : "HEAD named a branch that is gone");
      return {};
    }
  }
  if (!named.empty()) return {};  // git reports the missing commit
  if (kind == Kind::kLink) return refused("'" + shown(p) + "' is a symbolic link");
  return refused("'" + shown(p) + "' names no branch and no commit");
}

}  // namespace

base::Result<void> check_main_repository(const fs::path& git) {
  base::UniqueFd gitfd(::open(git.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!gitfd.valid()) return {};
  TRY(check_object_info(gitfd.get(), git));
  TRY(check_shallow(gitfd.get(), git));
  Refs refs;
  if (base::UniqueFd refsfd = open_dir_at(gitfd.get(), "refs"); refsfd.valid()) {
    ObjectStore store(git / "objects");
    scan_loose_refs(refsfd.get(), git / "refs", "refs/", 0, store, refs);
  }
  TRY(check_packed_refs(gitfd.get(), git, refs));
  return check_head(gitfd.get(), git, refs);
}

}  // namespace git_project_fs
