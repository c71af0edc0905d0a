/*
 * Moves canvas source between memory and draft directories under a root: restore checks a map of
 * paths to contents and writes it out, snapshot reads a draft back under the same file and byte
 * limits, and record_checkout replaces the JSON record stored beside the source. Paths are split
 * into plain names by relative and then walked one component at a time from a descriptor of the
 * root. The relative directory that restore returns is what the other two take as source_dir. No
 * state is held between calls apart from what is on disk. Failures come back as ToolError values,
 * and the helpers that return int give 0 or an errno for restore to translate.
 */
#include "agent/tools/canvas/canvas_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/beneath.h"
#include "base/file.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "base/write_file.h"

namespace agent::tools::canvas_workspace {
namespace {

using base::UniqueFd;

constexpr std::string_view kTraversal = "canvas paths must be relative without traversal";
// Compared exactly and without the dot, so "App.TSX" is refused.
constexpr std::string_view kExtensions[] = {"ts", "tsx", "js", "jsx", "css", "json", "html"};

ToolError error(std::string_view text) { return ToolError::msg(std::string(text)); }
ToolError io_error(int err) { return ToolError::msg("canvas scratch: " + std::string(std::strerror(err))); }

template <class T>
using Out = std::expected<T, ToolError>;

// The plain-name components of a relative path, or the traversal refusal.
Out<std::vector<std::string>> relative(std::string_view path) {
  if (path.empty()) return std::unexpected(error(kTraversal));
  // The names later go to system calls as C strings, where an embedded NUL would cut them short
  // and a different name from the checked one would be opened.
  for (char c : path) {
    if (c == '\0' || c == ':' || c == '\\') return std::unexpected(error(kTraversal));
  }
  if (path.front() == '/') return std::unexpected(error(kTraversal));
  std::vector<std::string> parts;
  size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    // Doubled and trailing slashes leave empty parts, which are dropped: "a//b/" gives {"a", "b"}.
    if (part.empty()) continue;
    if (part == ".") {
      // A dot is tolerated once a plain name has been stored: "a/./b" gives {"a", "b"}, while
      // "./a" is refused.
      if (first) return std::unexpected(error(kTraversal));
      continue;
    }
    if (part == "..") return std::unexpected(error(kTraversal));
    first = false;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::unexpected(error(kTraversal));
  return parts;
}

Out<UniqueFd> open_root(const std::filesystem::path& root) {
  // O_NOFOLLOW is absent here: the root path itself may be a link, unlike the components opened
  // beneath it.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io_error(errno));
  return fd;
}

// Opens one directory component beneath `dir`, never through a link.
Out<UniqueFd> open_dir_component(int dir, const std::string& name, bool create) {
  // With create set, the first pass finds the name missing and makes it, and the second opens it.
  // If the name vanishes again in between, the loop ends and ELOOP is reported instead of retrying
  // forever.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    // Saved at once because the fstatat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // The failed open alone doesn't say what was in the way, so the entry itself is examined to
    // choose the message. A real directory that could not be opened, for lack of permission for
    // example, reports the open's own error.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode))
        return std::unexpected(error("source_dir must be the scratch directory, not a file path"));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(error("canvas scratch directory must not contain symlinks"));
      return std::unexpected(io_error(err));
    }
    if (errno != ENOENT || !create) return std::unexpected(io_error(errno));
    // EEXIST means something else made the name first; the next pass opens it under the same
    // no-link rule, so it needs no trust here.
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
  }
  return std::unexpected(io_error(ELOOP));
}

// Walks down from a duplicate of `root`, so the caller keeps its own descriptor. With create false
// a missing component fails with ENOENT. With no parts the result is the duplicate itself.
Out<UniqueFd> checked_dir(int root, const std::vector<std::string>& parts, bool create) {
  UniqueFd current(::dup(root));
  if (!current.valid()) return std::unexpected(io_error(errno));
  for (const std::string& part : parts) {
    auto next = open_dir_component(current.get(), part, create);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

// Removes `name` beneath `dir` and everything in it, links unfollowed.
void remove_tree_at(int dir, const std::string& name) {
  // This open also tells the cases apart: a directory is emptied and removed, while a file or a
  // link fails to open and is unlinked by name, leaving a link's target alone. Errors are ignored,
  // so removal is best effort.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and `fd` stays usable for the recursion.
    const int listing = ::dup(fd.get());
    if (DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr) {
      // Names are gathered before anything is deleted, so the directory doesn't change under
      // readdir.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
      for (const std::string& n : names) remove_tree_at(fd.get(), n);
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return;
  }
  ::unlinkat(dir, name.c_str(), 0);
}

// Creates a new file beneath `dir` (never replacing, never through a link).
int write_new_file(int dir, const std::string& name, std::string_view bytes) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return errno;
  if (std::error_code ec = base::write_all(fd.get(), bytes)) return ec.value();
  return 0;
}

// All parts but the last are directories: {"src", "ui", "App.tsx"} makes src, then src/ui, then
// creates App.tsx there. `parts` must not be empty, which relative guarantees. Returns 0 or an
// errno.
int write_file_beneath(int draft, const std::vector<std::string>& parts, std::string_view bytes) {
  UniqueFd current(::dup(draft));
  if (!current.valid()) return errno;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Files often share a directory, so EEXIST is fine. If the name is a file, as with keys "a"
    // and "a/b.ts", the open below fails with ENOTDIR.
    if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return errno;
    UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return errno;
    current = std::move(next);
  }
  return write_new_file(current.get(), parts.back(), bytes);
}

bool accepted_extension(std::string_view key) {
  const size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name whose last dot comes first has no extension, so "src/.css" is refused. "types.d.ts"
  // counts as "ts".
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

// Reads at most `limit` bytes of an open file.
Out<std::string> read_up_to(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Each read is capped at what is left of the limit. For 524289 bytes that is at most eight
    // full buffers of 65536 and then one byte. Callers pass one more than they accept, so a full
    // result means the file is too large.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One Walk is shared by the whole recursion, so the limits on files and bytes apply to the draft
// as a whole, not to each directory.
struct Walk {
  FileMap files;
  size_t total = 0;
};

Out<void> collect(int dir, const std::string& prefix, Walk& walk, int depth) {
  // snapshot starts at depth 0, so directories nested 20 deep are read and the next level is
  // refused.
  if (depth > kMaxDepth) return std::unexpected(error("canvas source directories are too deeply nested"));
  // The duplicate shares its read position with `dir`, so after this loop `dir` stands at the end
  // of its listing. Listing it again would need a rewind or a new open.
  const int listing = ::dup(dir);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    // Kept before close, which may change errno. On success closedir releases `listing`, so it is
    // closed by hand just on this path.
    const int err = errno;
    if (listing >= 0) ::close(listing);
    return std::unexpected(io_error(err));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);

  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error(errno));
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        // Swapped for a link (or anything else) since it was listed.
        if (errno == ELOOP || errno == ENOTDIR)
          return std::unexpected(error("canvas source must not contain symlinks"));
        return std::unexpected(io_error(errno));
      }
      auto nested = collect(sub.get(), prefix + name + "/", walk, depth + 1);
      if (!nested) return nested;
      continue;
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(error("canvas source must not contain symlinks"));
    // Skipped at the top level, where read_checkout handles it. Deeper down, a file of this name
    // is ordinary source with a "json" extension.
    if (prefix.empty() && name == kCheckoutFile) continue;
    // What a write cut short (kill -9) left of the checkout file.
    if (prefix.empty() && base::is_temporary_sibling(name)) continue;
    if (!S_ISREG(st.st_mode)) return std::unexpected(error("canvas source must contain regular files"));
    std::string key = prefix + name;
    if (!base::is_valid_utf8(key)) return std::unexpected(error("canvas source paths must be UTF-8"));
    // A backslash in a file name becomes a separator in the key, so the path check must come after
    // this: "..\x.ts" turns into "../x.ts" and is refused. restore puts its keys through the same
    // check.
    std::replace(key.begin(), key.end(), '\\', '/');
    if (auto checked = relative(key); !checked) return std::unexpected(checked.error());
    if (!accepted_extension(key)) return std::unexpected(error("unsupported canvas source file: " + key));

    // Opened without following a link and checked again on the descriptor:
    // what was listed as a file may have been replaced since.
    UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
      if (errno == ELOOP) return std::unexpected(error("canvas source must not contain symlinks"));
      return std::unexpected(io_error(errno));
    }
    // O_NONBLOCK lets the open return even if a FIFO has taken the file's place, and this second
    // check then refuses it before any read.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(error("canvas source must contain regular files"));
    // The total never exceeds kMaxBytes at this point, so the limit is at least 1 and cannot wrap.
    // With 500000 bytes already read, up to 24289 more are taken, and getting them all brings the
    // total to 524289, one over.
    auto content = read_up_to(file.get(), kMaxBytes + 1 - walk.total);
    if (!content) return std::unexpected(content.error());
    // The size first: a cut inside a multi-byte character is still oversized.
    walk.total += content->size();
    // Tested before the insert, so the 40th file is accepted and the 41st refused.
    if (walk.total > kMaxBytes || walk.files.size() >= kMaxFiles) {
      return std::unexpected(error("canvas source exceeds 40 files or 512 KiB"));
    }
    if (!base::is_valid_utf8(*content)) return std::unexpected(io_error(EILSEQ));
    walk.files.emplace(std::move(key), std::move(*content));
  }
  return {};
}

// An absent record is a normal result and gives an empty optional. A record that exists but is
// unreadable, oversized or malformed is an error, so callers can tell the two apart.
Out<std::optional<Checkout>> read_checkout(int draft) {
  struct stat st {};
  if (::fstatat(draft, std::string(kCheckoutFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<Checkout>();
    return std::unexpected(error("invalid canvas checkout metadata file"));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxBytes) {
    return std::unexpected(error("invalid canvas checkout metadata file"));
  }
  UniqueFd fd(::openat(draft, std::string(kCheckoutFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(error("invalid canvas checkout metadata file"));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return std::unexpected(error("invalid canvas checkout metadata file"));
  }
  // The file may have grown since its size was checked, so the read is bounded too, with one extra
  // byte to reveal the excess.
  auto text = read_up_to(fd.get(), kMaxBytes + 1);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxBytes) return std::unexpected(error("invalid canvas checkout metadata file"));
  auto checkout = decode_checkout(*text);
  if (!checkout) return std::unexpected(error("invalid canvas checkout metadata; call canvas get again"));
  return std::optional<Checkout>(std::move(*checkout));
}

Out<UniqueFd> open_draft(const std::filesystem::path& root, std::string_view source_dir) {
  auto parts = relative(source_dir);
  if (!parts) return std::unexpected(parts.error());
  // The trailing slash keeps out siblings such as ".nivra/scratch/canvas2/x". Comparing the raw
  // text is enough because relative has already refused "..", so the path cannot climb back out
  // after the prefix.
  const std::string prefix = std::string(kScratchRoot) + "/";
  if (source_dir.substr(0, prefix.size()) != prefix) {
    return std::unexpected(error("source_dir must be inside " + std::string(kScratchRoot) + "/"));
  }
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  return checked_dir(root_fd->get(), *parts, false);
}

}  // namespace

std::string encode_checkout(const Checkout& checkout) {
  base::Json out = base::Json::object();
  out["canvas_id"] = checkout.canvas_id;
  out["version"] = checkout.version;
  out["entry"] = checkout.entry;
  out["manifest"] = checkout.manifest;
  base::Json paths = base::Json::array();
  for (const std::string& p : checkout.paths) paths.push_back(p);
  out["paths"] = std::move(paths);
  return base::to_compact(out);
}

// Accepts an object, or an array of exactly five values in the order of kKeys, which is turned
// into an object so that both forms pass the same checks. Anything malformed gives nullopt.
std::optional<Checkout> decode_checkout(std::string_view text) {
  auto parsed = base::parse_strict(text);
  if (!parsed) return std::nullopt;
  static constexpr std::string_view kKeys[] = {"canvas_id", "version", "entry", "manifest", "paths"};
  base::Json object = base::Json::object();
  if (parsed->is_array()) {
    if (parsed->size() != 5) return std::nullopt;
    for (size_t i = 0; i < 5; ++i) object[std::string(kKeys[i])] = (*parsed)[i];
  } else if (parsed->is_object()) {
    object = std::move(*parsed);
  } else {
    return std::nullopt;
  }
  // The manifest must be present but may be any JSON value, as its type isn't checked. Extra keys
  // are ignored.
  for (std::string_view k : kKeys) {
    if (!object.contains(std::string(k))) return std::nullopt;
  }
  const base::Json& id = object["canvas_id"];
  const base::Json& version = object["version"];
  const base::Json& entry = object["entry"];
  const base::Json& paths = object["paths"];
  if (!id.is_string() || !entry.is_string() || !paths.is_array() || !version.is_number_integer()) return std::nullopt;
  const int64_t v = version.get<int64_t>();
  // Large unsigned values need their own test because the signed conversion can wrap:
  // 18446744073709551615 would arrive in v as -1 and pass the range check.
  if (v < INT32_MIN || v > INT32_MAX || (version.is_number_unsigned() && version.get<uint64_t>() > INT32_MAX)) {
    return std::nullopt;
  }
  Checkout c;
  c.canvas_id = id.get<std::string>();
  c.version = static_cast<int32_t>(v);
  c.entry = entry.get<std::string>();
  c.manifest = object["manifest"];
  for (const base::Json& p : paths) {
    if (!p.is_string()) return std::nullopt;
    c.paths.push_back(p.get<std::string>());
  }
  return c;
}

// Sizes and paths are all checked before the disk is touched, so a refused map leaves no draft
// behind. A null `checkout` gives a draft without a record, which snapshot reports as an empty
// optional.
std::expected<std::string, ToolError> restore(const std::filesystem::path& root, const FileMap& files,
                                              const Checkout* checkout) {
  if (files.size() > kMaxFiles) return std::unexpected(error("canvas source exceeds size limits"));
  size_t total = 0;
  for (const auto& [path, content] : files) total += content.size();
  if (total > kMaxBytes) return std::unexpected(error("canvas source exceeds size limits"));
  // Filled in the map's iteration order; the write loop relies on that same order to pair split[i]
  // with its content.
  std::vector<std::vector<std::string>> split;
  for (const auto& [path, content] : files) {
    auto parts = relative(path);
    if (!parts) return std::unexpected(parts.error());
    if (path == kCheckoutFile) return std::unexpected(error("reserved canvas metadata path"));
    split.push_back(std::move(*parts));
  }

  const std::string draft_name = base::new_uuid_v4();
  const std::string draft = std::string(kScratchRoot) + "/" + draft_name;
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  // These components must spell the same path as kScratchRoot, since the returned draft path is
  // built from that constant and open_draft looks there.
  auto scratch = checked_dir(root_fd->get(), {".nivra", "scratch", "canvas"}, true);
  if (!scratch) return std::unexpected(scratch.error());
  auto draft_fd = open_dir_component(scratch->get(), draft_name, true);
  if (!draft_fd) return std::unexpected(draft_fd.error());

  // The error is passed by value, so the cleanup's own system calls cannot overwrite the errno
  // that gets reported.
  auto fail = [&](int err) -> std::expected<std::string, ToolError> {
    remove_tree_at(scratch->get(), draft_name);
    return std::unexpected(io_error(err));
  };
  size_t i = 0;
  for (const auto& [path, content] : files) {
    if (int err = write_file_beneath(draft_fd->get(), split[i++], content)) return fail(err);
  }
  if (checkout) {
    if (int err = write_new_file(draft_fd->get(), std::string(kCheckoutFile), encode_checkout(*checkout))) {
      return fail(err);
    }
  }
  return draft;
}

std::expected<std::pair<FileMap, std::optional<Checkout>>, ToolError> snapshot(const std::filesystem::path& root,
                                                                               std::string_view source_dir) {
  auto draft = open_draft(root, source_dir);
  if (!draft) return std::unexpected(draft.error());
  Walk walk;
  if (auto walked = collect(draft->get(), "", walk, 0); !walked) return std::unexpected(walked.error());
  auto checkout = read_checkout(draft->get());
  if (!checkout) return std::unexpected(checkout.error());
  // The checkout record isn't counted as source, so a draft holding nothing else is refused. This
  // comes after read_checkout, so a damaged record is reported first.
  if (walk.files.empty()) return std::unexpected(error("scratch directory contains no app source files"));
  return std::make_pair(std::move(walk.files), std::move(*checkout));
}

std::expected<void, ToolError> record_checkout(const std::filesystem::path& root, std::string_view source_dir,
                                               const Checkout& checkout) {
  auto draft = open_draft(root, source_dir);
  if (!draft) return std::unexpected(draft.error());
  // write_new_file would fail with EEXIST on a draft that already has a record, so the replacing
  // writer is used here. A temporary file left by an interrupted write is skipped by collect.
  auto wrote = base::write_file_at(draft->get(), kCheckoutFile, encode_checkout(checkout));
  if (!wrote) return std::unexpected(io_error(wrote.error().error.value()));
  return {};
}

}  // namespace agent::tools::canvas_workspace
