#include "git_project_fs/session_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/tree_walk.h"
#include "base/utf8.h"
#include "base/write_file.h"
#include "git_project_fs/git_cmd.h"
#include "git_project_fs/git_lock.h"
#include "git_project_fs/path_lock.h"
#include "git_project_fs/repository_links.h"
#include "project_fs/layout.h"
#include "project_fs/rooted_files.h"
#include "runtime/blocking.h"
#include "runtime/mutex.h"
#include "telemetry/log.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const telemetry::Logger kLog{"git_project_fs"};

constexpr std::string_view kRecordSuffix = ".synced";
constexpr std::string_view kKeptSuffix = ".kept-";
// Where build_store keeps a ref the session moved that main's copy replaces.
constexpr std::string_view kKeptRefs = "refs/nivra-kept/";
// Git writes HEAD as one short line; the index may be large, but not this.
constexpr size_t kMaxHeadBytes = 4096;
constexpr size_t kMaxIndexBytes = size_t{1} << 30;
constexpr size_t kMaxPackedRefsBytes = size_t{256} << 20;
// A store is a small repository of the session's own commits; one deeper or
// larger than this is no store git made for a session.
constexpr size_t kMaxStoreDepth = 64;
constexpr size_t kMaxStoreEntries = 500'000;
// The store's git reads local files only: a command that takes longer is
// held up by something the session planted (a FIFO swapped in after the
// check), not by work. Moving objects into main may take longer.
constexpr std::chrono::seconds kStoreReadLimit = 60s;
constexpr std::chrono::seconds kStoreTransferLimit = 300s;
// The agent's own files in main's worktree entry, which no command can
// write: the session's index as read, and main's new index as git built it.
constexpr std::string_view kIndexCopy = "index.nivra-store";
constexpr std::string_view kIndexNew = "index.nivra-new";

std::string shown(const fs::path& p) { return base::make_valid_utf8(p.native()); }

std::unexpected<base::Error> io_failure(const std::string& what, int err) {
  return base::fail(what + ": " + std::strerror(err));
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const size_t end = std::min(text.find(sep), text.size());
    parts.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

// What the agent last recorded of a store: the session's branch, the commit
// main and the store both held then, and the store's entry as it was after
// the last sync (its HEAD's text, its index's stamp), so that only what the
// session changed since is brought in.
struct Record {
  std::string branch;
  std::string synced;
  std::string head;
  std::string index;
};

std::optional<Record> read_record(const SessionStore& store) {
  auto text = base::read_file(store.record());
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : split(*text, '\n')) lines.emplace_back(line);
  if (lines.empty()) return std::nullopt;
  lines.resize(4);
  return Record{lines[0], lines[1], lines[2], lines[3]};
}

base::Result<void> write_record(const SessionStore& store, const Record& record) {
  const fs::path file = store.record();
  base::UniqueFd dir(::open(file.parent_path().c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return io_failure("opening '" + shown(file.parent_path()) + "'", errno);
  const std::string text = record.branch + "\n" + record.synced + "\n" + record.head + "\n" + record.index + "\n";
  auto written = base::write_file_at(dir.get(), file.filename().string(), text);
  if (!written) return base::fail("writing '" + shown(file) + "': " + written.error().error.message());
  return {};
}

// What an open file holds when it is a regular file of at most `max` bytes.
std::optional<std::string> read_regular(const base::UniqueFd& fd, size_t max) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > max) {
    return std::nullopt;
  }
  auto bytes = base::read_all(fd.get());
  if (!bytes || bytes->size() > max) return std::nullopt;
  return std::move(*bytes);
}

// A file of the store read beneath it, never through a link nor blocking on
// a FIFO: a regular file of at most `max` bytes, else nullopt.
std::optional<std::string> read_in_store(const SessionStore& store, const fs::path& rel, size_t max) {
  auto root = base::BeneathRoot::open(store.dir);
  if (!root) return std::nullopt;
  auto fd = root->open_at(rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  return read_regular(*fd, max);
}

// A store that passed the shape check, with what the check found: only such
// a store is handed to git.
struct CheckedStore {
  SessionStore store;
  fs::path main_objects;                // main's object directory, links resolved
  std::vector<std::string> loose_refs;  // "refs/...", each a regular file
};

fs::path stores_dir(const SessionStore& store) { return store.dir.parent_path(); }

// Why the agent's git cannot use the store as it is, or nullopt when it can.
// Nothing is followed or opened for reading but directories, and the one
// small file compared; what is not a directory or a regular file anywhere in
// the store (a link, a FIFO, a socket, a device) makes it unusable, since
// git would follow or block on it.
std::optional<std::string> shape_fault(const SessionStore& store, const fs::path& main_objects,
                                       std::vector<std::string>& loose_refs) {
  base::UniqueFd start(::open(store.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!start.valid()) return "the store is not a directory (" + std::string(std::strerror(errno)) + ")";
  auto root = base::BeneathRoot::open(store.dir);
  if (!root) return "the store cannot be opened (" + root.error().message() + ")";
  auto kind_of = [&root](const char* rel) -> mode_t {
    auto fd = root->open_by_walk(rel, O_PATH | O_NOFOLLOW);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
  };
  const std::string entry = "worktrees/" + store.name;
  for (const std::string& dir : {std::string("objects"), std::string("objects/info"), std::string("objects/pack"),
                                 std::string("refs"), std::string("worktrees"), entry}) {
    if (kind_of(dir.c_str()) != S_IFDIR) return "'" + dir + "' is not a directory";
  }
  for (const std::string& file : {std::string("HEAD"), std::string("objects/info/alternates"), entry + "/HEAD"}) {
    if (kind_of(file.c_str()) != S_IFREG) return "'" + file + "' is not a regular file";
  }
  if (read_in_store(store, "objects/info/alternates", kMaxHeadBytes) != main_objects.string() + "\n") {
    return "'objects/info/alternates' is not the one the agent wrote";
  }
  base::TreeWalkOptions options;
  options.max_depth = kMaxStoreDepth;
  base::OrderedTreeWalk walk(std::move(start), std::make_shared<base::TreeRules>(), options);
  size_t entries = 0;
  while (const base::OrderedTreeWalk::Item* item = walk.next()) {
    const std::string rel = base::make_valid_utf8(item->relative);
    if (item->error != 0) return "'" + rel + "' cannot be read (" + std::strerror(item->error) + ")";
    if (++entries > kMaxStoreEntries) return "it holds more than " + std::to_string(kMaxStoreEntries) + " entries";
    switch (item->type) {
      case base::EntryType::Dir:
        if (item->depth >= kMaxStoreDepth) return "'" + rel + "' lies too deep";
        break;
      case base::EntryType::File:
        if (item->relative.starts_with("refs/")) loose_refs.emplace_back(item->relative);
        break;
      case base::EntryType::Link: return "'" + rel + "' is a symbolic link";
      default: return "'" + rel + "' is neither a directory nor a regular file";
    }
  }
  return std::nullopt;
}

// The store checked, or the fault that makes it unusable; an error when
// main's own objects cannot be found.
base::Result<std::pair<std::optional<CheckedStore>, std::string>> check_store(const SessionStore& store) {
  std::error_code ec;
  CheckedStore checked{store, fs::canonical(store.main / ".git" / "objects", ec), {}};
  if (ec) return base::fail("resolving '" + shown(store.main / ".git" / "objects") + "': " + ec.message());
  if (auto fault = shape_fault(store, checked.main_objects, checked.loose_refs)) {
    return std::pair<std::optional<CheckedStore>, std::string>{std::nullopt, std::move(*fault)};
  }
  return std::pair<std::optional<CheckedStore>, std::string>{std::move(checked), ""};
}

bool store_exists(const SessionStore& store) {
  struct stat st {};
  return ::lstat(store.dir.c_str(), &st) == 0;
}

// A git child in a checked store, pinned to it: whatever the session wrote
// there (a commondir, a gitdir file, a .git, another alternates file) never
// leads the agent's git elsewhere, and no replacement ref changes what an id
// names. It runs from the stores' folder, the agent's, so nothing in the
// store is taken for the repository git would find by itself.
GitCommand store_git(const CheckedStore& checked) {
  const SessionStore& store = checked.store;
  GitCommand command = git(stores_dir(store));
  command.with_env("GIT_DIR", store.dir.string());
  command.with_env("GIT_COMMON_DIR", store.dir.string());
  command.with_env("GIT_OBJECT_DIRECTORY", (store.dir / "objects").string());
  command.with_env("GIT_ALTERNATE_OBJECT_DIRECTORIES", checked.main_objects.string());
  command.with_env("GIT_NO_REPLACE_OBJECTS", "1");
  command.time_limit = kStoreReadLimit;
  return command;
}

// Main's worktree entry, for the agent's writes of its HEAD and index.
base::Result<base::UniqueFd> open_main_entry(const SessionStore& store) {
  base::UniqueFd fd(::open(store.main_entry().c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return io_failure("opening '" + shown(store.main_entry()) + "'", errno);
  return fd;
}

bool main_entry_gone(const SessionStore& store) {
  struct stat st {};
  return ::lstat(store.main_entry().c_str(), &st) != 0 && errno == ENOENT;
}

// The entry's HEAD text as main may hold it: the session's branch, or a
// commit main has; nullopt for anything else.
runtime::Task<std::optional<std::string>> head_for_main(SessionStore store, std::string text, std::string branch) {
  const std::string head(base::trim(text));
  if (!branch.empty() && head == "ref: refs/heads/" + branch) co_return head;
  if (is_object_id(head) &&
      (co_await run_git(store.main, make_args("cat-file", "-e", "--end-of-options", head + "^{commit}"))).has_value()) {
    co_return head;
  }
  co_return std::nullopt;
}

// What the store's entry holds now: its HEAD's text and its index's stamp
// (git replaces the index by a rename, so a new write is a new inode).
std::pair<std::string, std::string> entry_state(const SessionStore& store) {
  const fs::path entry = fs::path("worktrees") / store.name;
  // One line in the record: the text as git reads it, its line ends gone.
  std::string head;
  for (char c : read_in_store(store, entry / "HEAD", kMaxHeadBytes).value_or("")) {
    if (c != '\n' && c != '\r') head += c;
  }
  std::string stamp;
  auto root = base::BeneathRoot::open(store.dir);
  if (root) {
    auto fd = root->open_at(entry / "index", O_PATH | O_NOFOLLOW);
    struct stat st {};
    if (fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
      stamp = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
              "." + std::to_string(st.st_mtim.tv_nsec);
    }
  }
  return {std::move(head), std::move(stamp)};
}

// What bringing one part of the entry in came to. A refusal is final for
// the state the session wrote (not tried again until it writes another); a
// held lock is not (the next pass tries again).
enum class Brought { kWritten, kRefused, kLockHeld };

base::Result<Brought> from_lock(base::Result<LockedWrite> written) {
  if (!written) return base::fail(std::move(written.error()));
  return written.value_or(LockedWrite::kLockHeld) == LockedWrite::kWritten ? Brought::kWritten : Brought::kLockHeld;
}

// ---- The index, rebuilt by git ----

// One entry of `git ls-files --stage -z`: "<mode> <id> <stage>\t<path>".
struct IndexEntry {
  std::string mode;
  std::string id;
};

// The entries of a listing, or nullopt when a line is not of that form.
std::optional<std::vector<IndexEntry>> parse_stage_listing(std::string_view listing) {
  std::vector<IndexEntry> entries;
  for (std::string_view line : split(listing, '\0')) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> fields = split(line.substr(0, tab), ' ');
    if (fields.size() != 3 || !is_object_id(fields[1]) ||
        fields[0].find_first_not_of("01234567") != std::string::npos) {
      return std::nullopt;
    }
    entries.push_back(IndexEntry{std::string(fields[0]), std::string(fields[1])});
  }
  return entries;
}

constexpr std::string_view kGitlinkMode = "160000";

// Runs `command` with `args`, labelled by them; the failure as git said it.
runtime::Task<base::Result<GitOutput>> run_checked(GitCommand command, std::vector<std::string> args) {
  command.append(args);
  co_return co_await checked(std::move(command), command_label(args));
}

// The staged objects main lacks ("" entries for gitlinks dropped), as main's
// git sees them; an error when it cannot tell.
runtime::Task<base::Result<std::vector<std::string>>> objects_main_lacks(SessionStore store,
                                                                         std::vector<std::string> ids) {
  std::vector<std::string> lacking;
  if (ids.empty()) co_return lacking;
  GitCommand probe = git(store.main);
  for (const std::string& id : ids) probe.input += id + "\n";
  CO_TRY_ASSIGN(auto out, co_await run_checked(std::move(probe), make_args("cat-file",
                                                                           "--batch-check=%(objectname) "
                                                                           "%(objecttype)")));
  for (std::string_view line : split(out.stdout_bytes, '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    if (line.substr(space + 1) != "blob") lacking.emplace_back(line.substr(0, space));
  }
  co_return lacking;
}

// The --index-info input that turns the index listed as `from` into the one
// listed as `to` (both `ls-files --stage -z`): for each path whose entries
// differ, a removal of all its stages, then its entries in `to`.
std::string index_changes(std::string_view from, std::string_view to) {
  auto by_path = [](std::string_view listing) {
    std::map<std::string_view, std::string> paths;
    for (std::string_view line : split(listing, '\0')) {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      paths[line.substr(tab + 1)] += std::string(line) + '\0';
    }
    return paths;
  };
  const auto before = by_path(from);
  const auto after = by_path(to);
  std::string input;
  for (const auto& [path, lines] : before) {
    auto it = after.find(path);
    if (it != after.end() && it->second == lines) continue;
    const size_t id_length = lines.find(' ', lines.find(' ') + 1) - lines.find(' ') - 1;
    input += "0 " + std::string(id_length, '0') + " 0\t" + std::string(path) + '\0';
  }
  for (const auto& [path, lines] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != lines) input += lines;
  }
  return input;
}

// Removes the agent's leftovers of an earlier bring-in in main's entry.
void remove_index_leftovers(int entry_fd) {
  for (std::string_view name : {kIndexCopy, kIndexNew}) {
    ::unlinkat(entry_fd, std::string(name).c_str(), 0);
    ::unlinkat(entry_fd, (std::string(name) + ".lock").c_str(), 0);
  }
}

// The session's index into main's entry, built by main's git from the
// entries git reads in it: git's own path checks (its verify_path: no "..",
// no ".git" in any case or its HFS and NTFS forms, no empty component, no
// absolute path) refuse what would lead a later checkout or restore out of
// the worktree, and an index with any entry git refuses is refused whole.
// The staged objects come in with git's object checks. Main's entry is left
// as it was unless the whole index comes.
runtime::Task<base::Result<Brought>> bring_in_index(CheckedStore checked, telemetry::Logger log) {
  const SessionStore& store = checked.store;
  auto refused = [&log](const std::string& why) {
    log.warn("the session worktree's index is not brought into main", {{"reason", why}});
    return Brought::kRefused;
  };
  // A copy the session cannot change while git reads it, and main's own
  // index as the start of the new one (its entries' stat data, git's own,
  // spare the refresh below from reading the files that did not change).
  auto copy = [&store]() -> base::Result<bool> {
    auto bytes = read_in_store(store, fs::path("worktrees") / store.name / "index", kMaxIndexBytes);
    if (!bytes) return false;
    TRY_ASSIGN(auto entry, open_main_entry(store));
    remove_index_leftovers(entry.get());
    auto written = base::write_file_at(entry.get(), kIndexCopy, *bytes);
    if (!written) return base::fail("writing '" + std::string(kIndexCopy) + "': " + written.error().error.message());
    if (auto mains = base::read_file(store.main_entry() / "index")) {
      auto started = base::write_file_at(entry.get(), kIndexNew, *mains);
      if (!started) return base::fail("writing '" + std::string(kIndexNew) + "': " + started.error().error.message());
    }
    return true;
  };
  CO_TRY_ASSIGN(const bool copied, co_await runtime::on_blocking_pool_borrowing(std::move(copy)));
  if (!copied) co_return refused("it is no regular file of at most 1 GiB");
  const std::string copy_path = (store.main_entry() / kIndexCopy).string();
  const std::string new_path = (store.main_entry() / kIndexNew).string();

  // In the worktree's own repository (main's entry), as its git reads it.
  GitCommand list = git(store.worktree);
  list.with_env("GIT_INDEX_FILE", copy_path);
  auto listed = co_await run_checked(std::move(list), make_args("ls-files", "--stage", "-z"));
  if (!listed) co_return refused("git cannot read it: " + listed.error().to_string());
  const std::string listing = std::move(listed->stdout_bytes);
  const std::optional<std::vector<IndexEntry>> entries = parse_stage_listing(listing);
  if (!entries) co_return refused("git lists it in a form it never writes");

  std::vector<std::string> blobs;
  for (const IndexEntry& e : *entries) {
    if (e.mode != kGitlinkMode) blobs.push_back(e.id);
  }
  std::sort(blobs.begin(), blobs.end());
  blobs.erase(std::unique(blobs.begin(), blobs.end()), blobs.end());
  CO_TRY_ASSIGN(std::vector<std::string> lacking, co_await objects_main_lacks(store, blobs));
  if (!lacking.empty()) {
    // Exactly the staged objects, packed by the store's pinned git and
    // checked by main's as they are stored.
    GitCommand pack = store_git(checked);
    pack.time_limit = kStoreTransferLimit;
    for (const std::string& id : lacking) pack.input += id + "\n";
    auto packed = co_await run_checked(std::move(pack), make_args("pack-objects", "--stdout", "-q"));
    if (!packed) co_return refused("its staged objects cannot be read: " + packed.error().to_string());
    GitCommand store_pack = git(store.main);
    store_pack.time_limit = kStoreTransferLimit;
    store_pack.input = std::move(packed->stdout_bytes);
    auto stored = co_await run_checked(std::move(store_pack), make_args("index-pack", "--stdin", "--strict"));
    if (!stored) co_return refused("git refuses its staged objects: " + stored.error().to_string());
    CO_TRY_ASSIGN(std::vector<std::string> still, co_await objects_main_lacks(store, lacking));
    if (!still.empty()) co_return refused("it stages '" + still.front() + "', which is no file's content");
  }

  // Main's entries where they differ from the session's are replaced by
  // the session's, path by path (all stages), in a copy of main's index.
  GitCommand mains = git(store.worktree);
  mains.with_env("GIT_INDEX_FILE", new_path);
  CO_TRY_ASSIGN(auto main_listed, co_await run_checked(std::move(mains), make_args("ls-files", "--stage", "-z")));
  GitCommand build = git(store.worktree);
  build.with_env("GIT_INDEX_FILE", new_path);
  build.input = index_changes(main_listed.stdout_bytes, listing);
  auto built = co_await run_checked(std::move(build), make_args("update-index", "-z", "--index-info"));
  if (!built) co_return refused("git refuses its entries: " + built.error().to_string());
  // update-index passes over a path it refuses with a line on stderr: the
  // index came whole only when git lists exactly the session's entries.
  GitCommand check = git(store.worktree);
  check.with_env("GIT_INDEX_FILE", new_path);
  CO_TRY_ASSIGN(auto rebuilt, co_await run_checked(std::move(check), make_args("ls-files", "--stage", "-z")));
  if (rebuilt.stdout_bytes != listing) {
    co_return refused("git refuses some of its paths or their order: " + failure_detail(*built));
  }
  // The files' stat data, so that the next status need not read each file.
  GitCommand refresh = git(store.worktree);
  refresh.with_env("GIT_INDEX_FILE", new_path);
  refresh.append(make_args("update-index", "-q", "--ignore-submodules", "--refresh"));
  auto refreshed = co_await output(std::move(refresh), "update-index -q --ignore-submodules --refresh");
  telemetry::log_dropped(log, telemetry::Level::debug, "refreshing the session's index in main failed", refreshed);

  auto install = [&store]() -> base::Result<Brought> {
    TRY_ASSIGN(auto entry, open_main_entry(store));
    auto put = install_through_git_lock(entry.get(), "index", std::string(kIndexNew));
    remove_index_leftovers(entry.get());
    return from_lock(std::move(put));
  };
  co_return co_await runtime::on_blocking_pool_borrowing(std::move(install));
}

// ---- Refs ----

// Refs as packed-refs lines by name (a peeled "^" line kept with its ref).
using RefLines = std::map<std::string, std::string>;

RefLines parse_packed(std::string_view text) {
  RefLines refs;
  std::string* last = nullptr;
  for (std::string_view line : split(text, '\n')) {
    if (line.starts_with('#')) continue;
    if (line.starts_with('^')) {
      if (last != nullptr) *last += std::string(line) + "\n";
      continue;
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      last = nullptr;
      continue;
    }
    last = &(refs[std::string(line.substr(space + 1))] = std::string(line) + "\n");
  }
  return refs;
}

// The object id a ref's lines name ("" for none).
std::string id_of(std::string_view lines) {
  const std::string_view id = lines.substr(0, std::min(lines.find(' '), lines.size()));
  return is_object_id(id) ? std::string(id) : std::string();
}

// Main's refs: what packed-refs holds, overridden by the loose refs, each as
// a packed line; a symbolic ref's text apart, since packed-refs holds none.
// Locks, links and what is no regular file are git's business, not read.
struct MainRefs {
  RefLines packed;
  std::map<std::string, std::string> symbolic;
};

MainRefs read_main_refs(const fs::path& main) {
  const fs::path git = main / ".git";
  MainRefs refs;
  refs.packed = parse_packed(base::read_file(git / "packed-refs").value_or(""));
  base::UniqueFd start(::open((git / "refs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!start.valid()) return refs;
  base::TreeWalkOptions options;
  options.max_depth = kMaxStoreDepth;
  base::OrderedTreeWalk walk(std::move(start), std::make_shared<base::TreeRules>(), options);
  while (const base::OrderedTreeWalk::Item* item = walk.next()) {
    if (item->error != 0 || item->type != base::EntryType::File || item->relative.ends_with(".lock")) continue;
    base::UniqueFd fd(::openat(item->dir->get(), item->name.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    const std::optional<std::string> text = read_regular(fd, kMaxHeadBytes);
    if (!text) continue;
    const std::string name = "refs/" + std::string(item->relative);
    const std::string value(base::trim(*text));
    if (value.starts_with("ref: ")) {
      refs.symbolic[name] = *text;
      refs.packed.erase(name);
    } else if (is_object_id(value)) {
      refs.packed[name] = value + " " + name + "\n";
      refs.symbolic.erase(name);
    }
  }
  return refs;
}

// What main's refs reach, as rev-list takes it on stdin ("^<id>" lines).
std::string main_exclusions(const MainRefs& refs) {
  std::string lines;
  for (const auto& [name, line] : refs.packed) {
    if (std::string id = id_of(line); !id.empty()) lines += "^" + id + "\n";
  }
  return lines;
}

// Whether any of `tips` reaches a commit none of main's refs reaches, as
// the store's pinned git sees it; nullopt when git cannot tell (a tip it
// does not know, for one), which counts as yes wherever it matters.
runtime::Task<std::optional<bool>> reaches_what_main_lacks(CheckedStore checked, std::vector<std::string> tips,
                                                           std::string exclusions) {
  if (tips.empty()) co_return false;
  GitCommand list = store_git(checked);
  for (const std::string& tip : tips) list.input += tip + "\n";
  list.input += exclusions;
  auto out = co_await run_checked(std::move(list), make_args("rev-list", "--stdin", "--max-count=1"));
  if (!out) co_return std::nullopt;
  co_return !base::trim(out->stdout_bytes).empty();
}

// Sets the store aside as <name>.kept-<seconds>, never over another; the
// new place, or an error (and the store stays where it was).
base::Result<fs::path> set_aside(const SessionStore& store) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base = store.name + std::string(kKeptSuffix) + std::to_string(seconds);
  base::UniqueFd dir(::open(stores_dir(store).c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return io_failure("opening '" + shown(stores_dir(store)) + "'", errno);
  int err = 0;
  for (int n = 0; n < 100; ++n) {
    const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(dir.get(), store.name.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      return stores_dir(store) / name;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return io_failure("moving '" + shown(store.dir) + "' aside", err);
}

// What the store is made from; `own_commit` is the session's branch as the
// store holds it ("" when it holds none), `main_commit` as main does.
struct StoreSource {
  SessionStore store;
  std::string branch;
  std::string own_commit;
  std::string main_commit;
  // Whether the store's entry still holds what the last sync left: only
  // then is it made from main's (else the session's is still to come in).
  bool entry_synced = true;
};

// The refs a checked store holds for names main also has, where they name
// another commit than main's (the session's own branch aside): candidates
// for keeping, since main's copy replaces them.
std::map<std::string, std::string> moved_refs(const CheckedStore& checked, const MainRefs& main,
                                              const std::string& own) {
  const RefLines store_packed =
      parse_packed(read_in_store(checked.store, "packed-refs", kMaxPackedRefsBytes).value_or(""));
  std::map<std::string, std::string> values;
  for (const auto& [name, line] : store_packed) values[name] = id_of(line);
  for (const std::string& name : checked.loose_refs) {
    values[name] = std::string(base::trim(read_in_store(checked.store, name, kMaxHeadBytes).value_or("")));
  }
  std::map<std::string, std::string> moved;
  for (const auto& [name, value] : values) {
    if (name == own || !is_object_id(value)) continue;
    auto it = main.packed.find(name);
    if (it != main.packed.end() && id_of(it->second) != value) moved[name] = value;
    if (it == main.packed.end() && main.symbolic.contains(name)) moved[name] = value;
  }
  return moved;
}

base::Result<void> write_in(const base::BeneathRoot& root, const fs::path& rel, std::string_view bytes) {
  if (rel.has_parent_path()) {
    if (auto made = root.create_directories(rel.parent_path())) {
      return base::fail("creating '" + shown(root.real_path() / rel.parent_path()) + "': " + made.message());
    }
  }
  auto dir = root.open_at(rel.parent_path(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!dir)
    return base::fail("opening '" + shown(root.real_path() / rel.parent_path()) + "': " + dir.error().message());
  auto written = base::write_file_at(dir->get(), rel.filename().string(), bytes);
  if (!written)
    return base::fail("writing '" + shown(root.real_path() / rel) + "': " + written.error().error.message());
  return {};
}

void remove_in(const base::BeneathRoot& root, const fs::path& rel) {
  auto dir = root.open_at(rel.parent_path(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (dir) ::unlinkat(dir->get(), rel.filename().c_str(), 0);
}

// Makes the store: main's refs as one packed-refs over what the store held
// (a store-only ref stays, loose or packed; a loose one that would hide
// main's goes, after `keep` saved it as a ref of the store's own), the
// session's branch as the store has it, main's HEAD, shallow and config, and
// the entry.
base::Result<void> build_store(const StoreSource& src, const std::optional<CheckedStore>& checked,
                               const MainRefs& main_refs, const std::map<std::string, std::string>& keep) {
  const SessionStore& store = src.store;
  const fs::path git = store.main / ".git";
  const fs::path stores = stores_dir(store);
  std::error_code ec;
  fs::create_directories(stores, ec);
  if (ec) return base::fail("creating '" + shown(stores) + "': " + ec.message());
  struct stat st {};
  if (::lstat(stores.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("'" + shown(stores) + "' is not a plain directory");
  }
  if (!checked) {
    // A store that did not pass the check was set aside; what is left is
    // an interrupted build of the agent's own, made afresh.
    auto cleared = project_fs::remove_tree_below(stores, store.dir);
    if (!cleared) return base::fail(std::move(cleared.error()));
  }
  fs::create_directory(store.dir, ec);
  auto root = base::BeneathRoot::open(store.dir);
  if (!root) return base::fail("opening '" + shown(store.dir) + "': " + root.error().message());
  for (const char* dir : {"objects/info", "objects/pack", "refs/heads", "refs/tags", "hooks", "info"}) {
    if (auto made = root->create_directories(dir)) return base::fail("creating the store: " + made.message());
  }

  // What git reads of a repository to use it, main's own.
  TRY_ASSIGN(auto config, base::read_file(git / "config"));
  TRY(write_in(*root, "config", config));
  if (!checked) {
    const fs::path objects = fs::canonical(git / "objects", ec);
    if (ec) return base::fail("resolving '" + shown(git / "objects") + "': " + ec.message());
    TRY(write_in(*root, "objects/info/alternates", objects.string() + "\n"));
  }
  TRY_ASSIGN(auto head, base::read_file(git / "HEAD"));
  TRY(write_in(*root, "HEAD", head));
  if (auto shallow = base::read_file(git / "shallow")) {
    TRY(write_in(*root, "shallow", *shallow));
  } else {
    remove_in(*root, "shallow");
  }

  // Main's refs over the store's, in one packed-refs (a file per ref would
  // make every start cost as much as main has tags). No peeling is promised,
  // so git peels a tag whose line has none itself.
  const std::string own = src.branch.empty() ? std::string() : "refs/heads/" + src.branch;
  RefLines packed = main_refs.packed;
  packed.erase(own);
  for (const auto& [name, symbolic] : main_refs.symbolic) packed.erase(name);
  const RefLines store_packed = parse_packed(read_in_store(store, "packed-refs", kMaxPackedRefsBytes).value_or(""));
  for (const auto& [name, lines] : store_packed) {
    if (name != own && !main_refs.packed.contains(name) && !main_refs.symbolic.contains(name)) {
      packed.emplace(name, lines);
    }
  }
  for (const auto& [name, id] : keep) {
    std::string kept = std::string(kKeptRefs) + name.substr(5);
    for (int n = 1; (packed.contains(kept) && id_of(packed[kept]) != id) || main_refs.symbolic.contains(kept); ++n) {
      kept = std::string(kKeptRefs) + name.substr(5) + "-" + std::to_string(n);
    }
    packed[kept] = id + " " + kept + "\n";
  }
  // Loose refs of the store that would hide main's, or the kept names.
  if (checked) {
    for (const std::string& name : checked->loose_refs) {
      if (name != own && (packed.contains(name) || main_refs.symbolic.contains(name))) remove_in(*root, name);
    }
  }
  std::string text = "# pack-refs with: sorted \n";
  for (const auto& [name, lines] : packed) text += lines;
  TRY(write_in(*root, "packed-refs", text));
  for (const auto& [name, symbolic] : main_refs.symbolic) {
    if (name != own) TRY(write_in(*root, name, symbolic));
  }
  const std::string& own_commit = src.own_commit.empty() ? src.main_commit : src.own_commit;
  if (!own.empty() && !own_commit.empty()) TRY(write_in(*root, own, own_commit + "\n"));

  // The entry from main's, which holds the session's own since the bring-in
  // that came first, and whatever the user did in it since; its links are
  // the agent's (the agent's git never reads them, the session's does).
  const fs::path entry = fs::path("worktrees") / store.name;
  if (auto made = root->create_directories(entry)) return base::fail("creating the store's entry: " + made.message());
  if (src.entry_synced) {
    TRY_ASSIGN(auto main_head, base::read_file(store.main_entry() / "HEAD"));
    TRY(write_in(*root, entry / "HEAD", main_head));
    if (auto index = base::read_file(store.main_entry() / "index")) {
      TRY(write_in(*root, entry / "index", *index));
    } else {
      remove_in(*root, entry / "index");
    }
  }
  TRY(write_in(*root, entry / "commondir", root->real_path().string() + "\n"));
  TRY(write_in(*root, entry / "gitdir", (store.worktree / ".git").string() + "\n"));
  return {};
}

}  // namespace

fs::path SessionStore::record() const { return dir.parent_path() / (name + std::string(kRecordSuffix)); }

std::optional<SessionStore> session_store_of(const fs::path& worktree) {
  auto layout = session_worktree_layout(worktree);
  if (!layout) return std::nullopt;
  SessionStore store;
  store.dir = project_fs::layout::git_stores_dir(layout->main) / layout->name;
  store.main = std::move(layout->main);
  store.worktree = std::move(layout->worktree);
  store.name = std::move(layout->name);
  return store;
}

std::optional<fs::path> session_store_dir(const fs::path& worktree) {
  auto store = session_store_of(worktree);
  if (!store) return std::nullopt;
  return store->dir;
}

std::vector<fs::path> kept_session_stores(const fs::path& worktree) {
  std::vector<fs::path> kept;
  auto store = session_store_of(worktree);
  if (!store) return kept;
  const std::string prefix = store->name + std::string(kKeptSuffix);
  std::error_code ec;
  for (fs::directory_iterator it(stores_dir(*store), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) kept.push_back(it->path());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

namespace {

// What prepare reads before it decides: the record, the store checked, and
// main's refs.
struct Prepared {
  std::optional<Record> record;
  std::optional<CheckedStore> checked;
  std::string fault;  // why an existing store is unusable ("" when it is not)
  std::optional<fs::path> set_aside_to;
  MainRefs main_refs;
};

}  // namespace

runtime::Task<base::Result<void>> prepare_session_store(fs::path worktree) {
  auto found = session_store_of(worktree);
  if (!found) co_return base::Result<void>();
  StoreSource src;
  src.store = std::move(*found);
  const SessionStore& store = src.store;
  auto lock = path_lock(store.dir);
  auto guard = co_await lock->lock();

  // The record's branch, or for a new store the branch the agent's git
  // checked out in the worktree it just made; an unusable store set aside.
  auto read = [&store, &src]() -> base::Result<Prepared> {
    Prepared p;
    p.record = read_record(store);
    if (p.record) {
      src.branch = p.record->branch;
    } else if (auto head = base::read_file(store.main_entry() / "HEAD")) {
      const std::string text(base::trim(*head));
      if (text.starts_with("ref: refs/heads/")) src.branch = text.substr(16);
    }
    if (store_exists(store)) {
      TRY_ASSIGN(auto check, check_store(store));
      p.checked = std::move(check.first);
      p.fault = std::move(check.second);
      if (!p.checked) {
        TRY_ASSIGN(p.set_aside_to, set_aside(store));
      }
    }
    p.main_refs = read_main_refs(store.main);
    return p;
  };
  auto read_out = co_await runtime::on_blocking_pool_borrowing(std::move(read));
  if (!read_out) {
    base::Error err = std::move(read_out.error());
    err.context("preparing the session's git store '" + shown(store.dir) + "'");
    co_return base::fail(std::move(err));
  }
  Prepared p = std::move(*read_out);
  if (p.set_aside_to) {
    kLog.warn("the session's git store could not be used; it is kept aside and a new one is made",
              {{"store", shown(store.dir)}, {"kept", shown(*p.set_aside_to)}, {"reason", p.fault}});
  }
  // A store the check passed but no record names was never used by a run:
  // the agent's own build, cut short.
  const bool used = p.record && p.checked;
  const std::string own = src.branch.empty() ? std::string() : "refs/heads/" + src.branch;
  if (!src.branch.empty()) {
    src.main_commit = co_await commit_of(git(store.main), own);
    if (used) src.own_commit = co_await commit_of(store_git(*p.checked), own);
    // A branch the session left as it was follows main's, which the user
    // (or an earlier bring-in) may have moved since.
    if (used && src.own_commit == p.record->synced) src.own_commit.clear();
  }
  std::map<std::string, std::string> keep;
  if (used) {
    // Refs of main's names the session moved: main's copy replaces them,
    // so what reaches commits main lacks is kept under a name of its own.
    auto look = [&p, &own] { return moved_refs(*p.checked, p.main_refs, own); };
    const std::map<std::string, std::string> moved = co_await runtime::on_blocking_pool_borrowing(std::move(look));
    if (!moved.empty()) {
      const std::string exclusions = main_exclusions(p.main_refs);
      for (const auto& [name, id] : moved) {
        std::vector<std::string> tip(1, id);
        const std::optional<bool> lacks = co_await reaches_what_main_lacks(*p.checked, std::move(tip), exclusions);
        if (lacks != false) keep.emplace(name, id);
      }
    }
    const auto now = co_await runtime::on_blocking_pool_borrowing([&store] { return entry_state(store); });
    src.entry_synced = now.first == p.record->head && now.second == p.record->index;
  }
  if (!keep.empty()) {
    std::string names;
    for (const auto& [name, id] : keep) names += (names.empty() ? "" : ", ") + base::make_valid_utf8(name);
    kLog.warn("refs the session moved in its git store are kept under refs/nivra-kept/, main's copies replace them",
              {{"store", shown(store.dir)}, {"refs", names}});
  }
  auto build = [&src, &p, &keep] { return build_store(src, p.checked, p.main_refs, keep); };
  auto built = co_await runtime::on_blocking_pool_borrowing(std::move(build));
  if (!built) {
    base::Error err = std::move(built.error());
    err.context("preparing the session's git store '" + shown(store.dir) + "'");
    co_return base::fail(std::move(err));
  }
  // The point both agree on: main's commit unless the store is ahead of it.
  Record now{src.branch, src.main_commit, "", ""};
  if (!src.own_commit.empty() && src.own_commit != src.main_commit) now.synced = used ? p.record->synced : "";
  if (!src.entry_synced) {
    // Still to come in: the record keeps the entry as it was last brought.
    now.head = p.record->head;
    now.index = p.record->index;
  }
  auto save = [&store, &now, synced = src.entry_synced] {
    if (synced) std::tie(now.head, now.index) = entry_state(store);
    return write_record(store, now);
  };
  co_return co_await runtime::on_blocking_pool_borrowing(std::move(save));
}

namespace {

// Fetches exactly `commit` and what it reaches from the store into main,
// checked by git on the way in; the store's upload-pack pinned as store_git.
runtime::Task<base::Result<void>> fetch_from_store(CheckedStore source, std::string commit) {
  const SessionStore& store = source.store;
  const std::string dir = base::shell_quoted(store.dir.string());
  const std::string upload = "GIT_DIR=" + dir + " GIT_COMMON_DIR=" + dir +
                             " GIT_OBJECT_DIRECTORY=" + base::shell_quoted((store.dir / "objects").string()) +
                             " GIT_ALTERNATE_OBJECT_DIRECTORIES=" + base::shell_quoted(source.main_objects.string()) +
                             " GIT_NO_REPLACE_OBJECTS=1 git -c uploadpack.allowAnySHA1InWant=true upload-pack";
  GitCommand fetch = git(store.main);
  fetch.time_limit = kStoreTransferLimit;
  add_config(fetch, "transfer.fsckObjects", "true");
  const std::vector<std::string> args =
      make_args("fetch", "--quiet", "--no-tags", "--no-write-fetch-head", "--no-auto-maintenance",
                "--no-recurse-submodules", "--upload-pack=" + upload, "--end-of-options", store.dir.string(), commit);
  fetch.append(args);
  CO_TRY(co_await checked(std::move(fetch), "fetch the session's branch from its store"));
  co_return base::Result<void>();
}

// The session's branch into main: from the store's commit `theirs`, over
// main's `ours`, only from the point both last held or forward. The record's
// point moves when they agree again.
runtime::Task<void> bring_in_branch(CheckedStore checked, Record& record, telemetry::Logger log) {
  const SessionStore& store = checked.store;
  const std::string ref = "refs/heads/" + record.branch;
  const std::string theirs = co_await commit_of(store_git(checked), ref);
  const std::string ours = co_await commit_of(git(store.main), ref);
  if (theirs.empty()) {
    log.warn("the session's branch is gone from its git store; main's is kept");
    co_return;
  }
  if (theirs == ours) {
    record.synced = theirs;
    co_return;
  }
  if (theirs == record.synced) co_return;  // only main moved
  auto fetched = co_await fetch_from_store(checked, theirs);
  if (!fetched) {
    log.warn("the session's branch could not be brought into main; it stays in the session's store",
             {{"error", fetched.error().to_string()}});
    co_return;
  }
  bool forward = ours.empty() || ours == record.synced;
  if (!forward) {
    const std::vector<std::string> ancestry =
        make_args("merge-base", "--is-ancestor", "--end-of-options", ours, theirs);
    forward = (co_await run_git(store.main, ancestry)).has_value();
  }
  if (!forward) {
    log.warn(
        "main's copy of the session's branch moved since the session's last sync; the session's commits stay in "
        "its store");
    co_return;
  }
  const std::vector<std::string> update =
      make_args("update-ref", "-m", "session work brought in", "--end-of-options", ref, theirs, ours);
  auto moved = co_await run_git(store.main, update);
  if (!moved) {
    log.warn("the session's branch could not be moved in main; it stays in the session's store",
             {{"error", moved.error().to_string()}});
    co_return;
  }
  record.synced = theirs;
}

}  // namespace

runtime::Task<base::Result<void>> bring_in_session_store(fs::path worktree) {
  auto found = session_store_of(worktree);
  if (!found) co_return base::Result<void>();
  const SessionStore store = std::move(*found);
  // The agent's writes go only where git wrote main's entry.
  auto links = [&store] { return check_repository_links(store.worktree); };
  CO_TRY(co_await runtime::on_blocking_pool_borrowing(std::move(links)));
  auto lock = path_lock(store.dir);
  auto guard = co_await lock->lock();
  auto read = [&store]() -> base::Result<std::pair<std::optional<Record>, std::optional<CheckedStore>>> {
    std::optional<Record> record = read_record(store);
    // No store made yet, or none left: nothing of the session's to bring.
    if (!record || !store_exists(store)) return std::pair{std::move(record), std::optional<CheckedStore>()};
    TRY_ASSIGN(auto check, check_store(store));
    if (!check.first) {
      kLog.warn("the session's git store cannot be read safely; nothing of it is brought into main",
                {{"store", shown(store.dir)}, {"reason", check.second}});
    }
    return std::pair{std::move(record), std::move(check.first)};
  };
  CO_TRY_ASSIGN(auto state_read, co_await runtime::on_blocking_pool_borrowing(std::move(read)));
  std::optional<Record>& record = state_read.first;
  const std::optional<CheckedStore>& checked = state_read.second;
  if (!record || !checked) co_return base::Result<void>();
  const telemetry::Logger log = kLog.with_fields({{"worktree", shown(store.worktree)},
                                                  {"session_store", shown(store.dir)},
                                                  {"branch", base::make_valid_utf8(record->branch)}});
  if (!record->branch.empty()) co_await bring_in_branch(*checked, *record, log);

  auto look = [&store] { return entry_state(store); };
  const auto state = co_await runtime::on_blocking_pool_borrowing(std::move(look));
  // A worktree git no longer knows (pruned) has no entry to bring anything to.
  const bool gone = co_await runtime::on_blocking_pool_borrowing([&store] { return main_entry_gone(store); });
  if (!gone && state.first != record->head) {
    std::optional<std::string> head = co_await head_for_main(store, state.first, record->branch);
    Brought brought = Brought::kRefused;
    if (head) {
      auto write = [&store, &head]() -> base::Result<Brought> {
        TRY_ASSIGN(auto entry, open_main_entry(store));
        return from_lock(write_through_git_lock(entry.get(), "HEAD", *head + "\n"));
      };
      auto written = co_await runtime::on_blocking_pool_borrowing(std::move(write));
      if (!written) {
        base::Error err = std::move(written.error());
        err.context("bringing the session worktree's HEAD into main");
        co_return base::fail(std::move(err));
      }
      brought = *written;
    } else {
      log.warn("the session worktree's HEAD is not brought into main",
               {{"reason", "the worktree's HEAD names neither the session's branch nor a commit main holds"}});
    }
    if (brought != Brought::kLockHeld) record->head = state.first;
  }
  // An index the session removed leaves main's as it is.
  if (!gone && !state.second.empty() && state.second != record->index) {
    auto brought = co_await bring_in_index(*checked, log);
    if (!brought) {
      base::Error err = std::move(brought.error());
      err.context("bringing the session worktree's index into main");
      co_return base::fail(std::move(err));
    }
    if (*brought != Brought::kLockHeld) record->index = state.second;
  }
  auto save = [&store, &record] { return write_record(store, *record); };
  co_return co_await runtime::on_blocking_pool_borrowing(std::move(save));
}

runtime::Task<void> retire_session_store(fs::path worktree) {
  auto found = session_store_of(worktree);
  if (!found) co_return;
  const SessionStore store = std::move(*found);
  auto lock = path_lock(store.dir);
  auto guard = co_await lock->lock();
  struct Seen {
    bool exists = false;
    std::optional<CheckedStore> checked;
    std::string fault;
    std::string exclusions;
    std::string detached;  // the entry's HEAD when it names a commit
  };
  auto read = [&store]() -> base::Result<Seen> {
    Seen seen;
    seen.exists = store_exists(store);
    if (!seen.exists) return seen;
    TRY_ASSIGN(auto check, check_store(store));
    seen.checked = std::move(check.first);
    seen.fault = std::move(check.second);
    seen.exclusions = main_exclusions(read_main_refs(store.main));
    const std::string head(
        base::trim(read_in_store(store, fs::path("worktrees") / store.name / "HEAD", kMaxHeadBytes).value_or("")));
    if (is_object_id(head)) seen.detached = head;
    return seen;
  };
  auto seen = co_await runtime::on_blocking_pool_borrowing(std::move(read));
  if (seen && !seen->exists) {
    co_await runtime::on_blocking_pool_borrowing([&store] {
      std::error_code ec;
      fs::remove(store.record(), ec);
    });
    co_return;
  }
  bool remove = false;
  std::string reason = seen ? seen->fault : seen.error().to_string();
  if (seen && seen->checked) {
    // Every ref the store holds, a stash and tags included.
    GitCommand refs = store_git(*seen->checked);
    auto listed = co_await run_checked(std::move(refs), make_args("for-each-ref", "--format=%(objectname)"));
    if (listed) {
      std::vector<std::string> tips;
      for (std::string_view line : split(listed->stdout_bytes, '\n')) {
        if (!line.empty()) tips.emplace_back(line);
      }
      if (!seen->detached.empty()) tips.push_back(seen->detached);
      const std::optional<bool> lacks =
          co_await reaches_what_main_lacks(*seen->checked, std::move(tips), std::move(seen->exclusions));
      remove = lacks == false;
      if (!remove) reason = lacks ? "it holds commits main lacks" : "git cannot tell what it holds";
    } else {
      reason = "git cannot list its refs: " + listed.error().to_string();
    }
  }
  auto retire = [&store, remove, &reason] {
    if (remove) {
      auto removed = project_fs::remove_tree_below(stores_dir(store), store.dir);
      if (!removed) {
        kLog.warn("a retired session's git store could not be removed; it stays",
                  {{"store", shown(store.dir)}, {"error", removed.error().to_string()}});
        return;
      }
    } else {
      auto kept = set_aside(store);
      if (!kept) {
        // Left where it is, with its record, so that nothing overwrites it.
        kLog.warn("a retired session's git store could not be moved aside; it stays where it is",
                  {{"store", shown(store.dir)}, {"reason", reason}, {"error", kept.error().to_string()}});
        return;
      }
      kLog.warn("a retired session's git store is kept aside", {{"kept", shown(*kept)}, {"reason", reason}});
    }
    std::error_code ec;
    fs::remove(store.record(), ec);
  };
  co_await runtime::on_blocking_pool_borrowing(std::move(retire));
}

}  // namespace git_project_fs
