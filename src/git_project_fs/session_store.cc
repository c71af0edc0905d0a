#include "git_project_fs/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "base/utf8.h"
#include "base/write_file.h"
#include "git_project_fs/git_cmd.h"
#include "git_project_fs/git_lock.h"
#include "git_project_fs/path_lock.h"
#include "git_project_fs/repository_links.h"
#include "project_fs/layout.h"
#include "runtime/blocking.h"
#include "runtime/mutex.h"
#include "telemetry/log.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
const telemetry::Logger kLog{"git_project_fs"};

constexpr std::string_view kRecordSuffix = ".synced";
constexpr std::string_view kKeptSuffix = ".kept-";
// Git writes HEAD as one short line; the index may be large, but not this.
constexpr size_t kMaxHeadBytes = 4096;
constexpr size_t kMaxIndexBytes = size_t{1} << 30;

std::string shown(const fs::path& p) { return base::make_valid_utf8(p.native()); }

std::unexpected<base::Error> io_failure(const std::string& what, int err) {
  return base::fail(what + ": " + std::strerror(err));
}

// Single quotes for sh, the way git itself quotes a path it hands a shell.
std::string sh_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A git child in the store, pinned to it: whatever the session wrote there
// (a commondir, a gitdir file) never leads the agent's git elsewhere, and no
// replacement ref changes what an id names.
GitCommand store_git(const SessionStore& store) {
  GitCommand command = git(store.dir);
  command.with_env("GIT_DIR", store.dir.string());
  command.with_env("GIT_COMMON_DIR", store.dir.string());
  command.with_env("GIT_NO_REPLACE_OBJECTS", "1");
  return command;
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
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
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

// A file of the store read beneath it (links that stay inside followed): a
// regular file of at most `max` bytes, else nullopt.
std::optional<std::string> read_in_store(const SessionStore& store, const fs::path& rel, size_t max) {
  auto root = base::BeneathRoot::open(store.dir);
  if (!root) return std::nullopt;
  auto fd = root->open_at(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > max) {
    return std::nullopt;
  }
  auto bytes = base::read_all(fd->get());
  if (!bytes || bytes->size() > max) return std::nullopt;
  return std::move(*bytes);
}

// Main's worktree entry, for the agent's writes of its HEAD and index.
base::Result<base::UniqueFd> open_main_entry(const SessionStore& store) {
  base::UniqueFd fd(::open(store.main_entry().c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return io_failure("opening '" + shown(store.main_entry()) + "'", errno);
  return fd;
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
    if (auto st = root->stat_at(entry / "index"); st && S_ISREG(st->st_mode)) {
      stamp = std::to_string(st->st_ino) + ":" + std::to_string(st->st_size) + ":" +
              std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
    }
  }
  return {std::move(head), std::move(stamp)};
}

// `head` (checked, when the session changed it) and the store's index, when
// the session changed it since the last sync (its stamp in `state` differs
// from the record's), into main's entry (what the user did there meanwhile
// stays otherwise); the record then holds the entry as brought.
base::Result<void> copy_entry_into_main(const SessionStore& store, const std::optional<std::string>& head,
                                        std::pair<std::string, std::string> state, Record& record) {
  // A worktree git no longer knows (pruned) has no entry to bring anything to.
  if (struct stat st{}; ::lstat(store.main_entry().c_str(), &st) != 0 && errno == ENOENT) return {};
  TRY_ASSIGN(auto entry, open_main_entry(store));
  if (head) TRY(write_through_git_lock(entry.get(), "HEAD", *head + "\n"));
  if (!state.second.empty() && state.second != record.index) {
    if (auto index = read_in_store(store, fs::path("worktrees") / store.name / "index", kMaxIndexBytes)) {
      TRY(write_through_git_lock(entry.get(), "index", *index));
    }
  }
  record.head = std::move(state.first);
  record.index = std::move(state.second);
  return {};
}

// The lines of a packed-refs text by the ref each names (its peeled "^" line
// kept with it); the header apart.
struct PackedRefs {
  std::string header;
  std::vector<std::pair<std::string, std::string>> entries;
};

PackedRefs parse_packed(std::string_view text) {
  PackedRefs packed;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.starts_with('#')) {
      packed.header += line + "\n";
    } else if (line.starts_with('^')) {
      if (!packed.entries.empty()) packed.entries.back().second += line + "\n";
    } else if (const size_t space = line.find(' '); space != std::string::npos) {
      packed.entries.emplace_back(line.substr(space + 1), line + "\n");
    }
  }
  return packed;
}

// Main's loose refs, as names below refs/ ("heads/x"), each with its text;
// links, locks and what is no regular file are git's business, not copied.
void loose_refs(const fs::path& dir, const fs::path& rel, std::map<std::string, std::string>& out, int depth = 0) {
  if (depth > 64) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    const auto status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      loose_refs(it->path(), rel / name, out, depth + 1);
    } else if (fs::is_regular_file(status) && !name.native().ends_with(".lock")) {
      if (auto text = base::read_file(it->path())) out.emplace((rel / name).string(), std::move(*text));
    }
  }
}

base::Result<void> write_in(const base::BeneathRoot& root, const fs::path& rel, std::string_view bytes) {
  if (rel.has_parent_path()) {
    if (auto made = root.create_directories(rel.parent_path())) {
      return base::fail("creating '" + shown(root.real_path() / rel.parent_path()) + "': " + made.message());
    }
  }
  auto dir = root.open_at(rel.parent_path(), O_PATH | O_DIRECTORY);
  if (!dir)
    return base::fail("opening '" + shown(root.real_path() / rel.parent_path()) + "': " + dir.error().message());
  auto written = base::write_file_at(dir->get(), rel.filename().string(), bytes);
  if (!written)
    return base::fail("writing '" + shown(root.real_path() / rel) + "': " + written.error().error.message());
  return {};
}

void remove_in(const base::BeneathRoot& root, const char* name) { ::unlinkat(root.fd(), name, 0); }

// What the store is made from; `own_commit` is the session's branch as the
// store holds it ("" when it holds none), `main_commit` as main does.
struct StoreSource {
  SessionStore store;
  std::string branch;
  std::string own_commit;
  std::string main_commit;
};

base::Result<void> build_store(const StoreSource& src) {
  const SessionStore& store = src.store;
  const fs::path git = store.main / ".git";
  const fs::path stores = store.dir.parent_path();
  std::error_code ec;
  fs::create_directories(stores, ec);
  if (ec) return base::fail("creating '" + shown(stores) + "': " + ec.message());
  struct stat st {};
  if (::lstat(stores.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("'" + shown(stores) + "' is not a plain directory");
  }
  if (::lstat(store.dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return base::fail("'" + shown(store.dir) + "' is not a plain directory");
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
  const fs::path objects = fs::canonical(git / "objects", ec);
  if (ec) return base::fail("resolving '" + shown(git / "objects") + "': " + ec.message());
  TRY(write_in(*root, "objects/info/alternates", objects.string() + "\n"));
  TRY_ASSIGN(auto head, base::read_file(git / "HEAD"));
  TRY(write_in(*root, "HEAD", head));
  if (auto shallow = base::read_file(git / "shallow")) {
    TRY(write_in(*root, "shallow", *shallow));
  } else {
    remove_in(*root, "shallow");
  }

  // Main's refs over the store's; what only the store has stays (the
  // session's own tags and branches), and its own branch is the store's.
  std::map<std::string, std::string> loose;
  loose_refs(git / "refs", "", loose);
  const std::string own = src.branch.empty() ? std::string() : "heads/" + src.branch;
  std::set<std::string> mains;
  for (const auto& [name, text] : loose) mains.insert("refs/" + name);
  const PackedRefs main_packed = parse_packed(base::read_file(git / "packed-refs").value_or(""));
  const PackedRefs store_packed = parse_packed(read_in_store(store, "packed-refs", size_t{256} << 20).value_or(""));
  std::string packed = main_packed.header;
  for (const auto& [name, lines] : main_packed.entries) {
    mains.insert(name);
    if (name != "refs/" + own) packed += lines;
  }
  for (const auto& [name, lines] : store_packed.entries) {
    if (!mains.contains(name) && name != "refs/" + own) packed += lines;
  }
  if (packed.empty()) {
    remove_in(*root, "packed-refs");
  } else {
    TRY(write_in(*root, "packed-refs", packed));
  }
  for (const auto& [name, text] : loose) {
    if (name != own) TRY(write_in(*root, fs::path("refs") / name, text));
  }
  const std::string& own_commit = src.own_commit.empty() ? src.main_commit : src.own_commit;
  if (!own.empty() && !own_commit.empty()) TRY(write_in(*root, fs::path("refs") / own, own_commit + "\n"));

  // The entry from main's, which holds the session's own since the bring-in
  // that came first, and whatever the user did in it since; its links are
  // the agent's (the agent's git never reads them, the session's does).
  const fs::path entry = fs::path("worktrees") / store.name;
  if (auto made = root->create_directories(entry)) return base::fail("creating the store's entry: " + made.message());
  TRY_ASSIGN(auto main_head, base::read_file(store.main_entry() / "HEAD"));
  TRY(write_in(*root, entry / "HEAD", main_head));
  if (auto index = base::read_file(store.main_entry() / "index")) {
    TRY(write_in(*root, entry / "index", *index));
  } else {
    remove_in(*root, (entry / "index").c_str());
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

runtime::Task<base::Result<void>> prepare_session_store(fs::path worktree) {
  auto found = session_store_of(worktree);
  if (!found) co_return base::Result<void>();
  StoreSource src;
  src.store = std::move(*found);
  const SessionStore& store = src.store;
  auto lock = path_lock(store.dir);
  auto guard = co_await lock->lock();

  // The record's branch, or for a new store the branch the agent's git
  // checked out in the worktree it just made.
  auto read = [&store, &src] {
    std::optional<Record> recorded = read_record(store);
    if (recorded) {
      src.branch = recorded->branch;
    } else if (auto head = base::read_file(store.main_entry() / "HEAD")) {
      const std::string text(base::trim(*head));
      if (text.starts_with("ref: refs/heads/")) src.branch = text.substr(16);
    }
    return recorded;
  };
  const std::optional<Record> record = co_await runtime::on_blocking_pool_borrowing(std::move(read));
  if (!src.branch.empty()) {
    const std::string ref = "refs/heads/" + src.branch;
    src.main_commit = co_await commit_of(git(store.main), ref);
    if (record) src.own_commit = co_await commit_of(store_git(store), ref);
    // A branch the session left as it was follows main's, which the user
    // (or an earlier bring-in) may have moved since.
    if (record && src.own_commit == record->synced) src.own_commit.clear();
  }
  auto build = [&src] { return build_store(src); };
  auto built = co_await runtime::on_blocking_pool_borrowing(std::move(build));
  if (!built) {
    base::Error err = std::move(built.error());
    err.context("preparing the session's git store '" + shown(store.dir) + "'");
    co_return base::fail(std::move(err));
  }
  // The point both agree on: main's commit unless the store is ahead of it.
  Record now{src.branch, src.main_commit, "", ""};
  if (!src.own_commit.empty() && src.own_commit != src.main_commit) now.synced = record ? record->synced : "";
  auto save = [&store, &now] {
    std::tie(now.head, now.index) = entry_state(store);
    return write_record(store, now);
  };
  co_return co_await runtime::on_blocking_pool_borrowing(std::move(save));
}

namespace {

// Fetches exactly `commit` and what it reaches from the store into main,
// checked by git on the way in; the store's upload-pack pinned to the store.
runtime::Task<base::Result<void>> fetch_from_store(SessionStore store, std::string commit) {
  const std::string upload = "GIT_DIR=" + sh_quoted(store.dir.string()) +
                             " GIT_COMMON_DIR=" + sh_quoted(store.dir.string()) +
                             " GIT_NO_REPLACE_OBJECTS=1 git -c uploadpack.allowAnySHA1InWant=true upload-pack";
  GitCommand fetch = git(store.main);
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
runtime::Task<void> bring_in_branch(SessionStore store, Record& record, telemetry::Logger log) {
  const std::string ref = "refs/heads/" + record.branch;
  const std::string theirs = co_await commit_of(store_git(store), ref);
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
  auto fetched = co_await fetch_from_store(store, theirs);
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
  auto read = [&store] { return read_record(store); };
  std::optional<Record> record = co_await runtime::on_blocking_pool_borrowing(std::move(read));
  if (!record) co_return base::Result<void>();  // no store made yet: nothing of the session's to bring
  const telemetry::Logger log =
      kLog.with_fields({{"worktree", shown(store.worktree)}, {"branch", base::make_valid_utf8(record->branch)}});
  if (!record->branch.empty()) co_await bring_in_branch(store, *record, log);

  auto look = [&store] { return entry_state(store); };
  const auto state = co_await runtime::on_blocking_pool_borrowing(std::move(look));
  std::optional<std::string> head;
  if (state.first != record->head) {
    head = co_await head_for_main(store, state.first, record->branch);
    if (!head) {
      log.warn("the session worktree's HEAD is not brought into main",
               {{"reason", "the worktree's HEAD names neither the session's branch nor a commit main holds"}});
    }
  }
  auto copy = [&store, &head, &state, &record] { return copy_entry_into_main(store, head, state, *record); };
  auto copied = co_await runtime::on_blocking_pool_borrowing(std::move(copy));
  if (!copied) {
    base::Error err = std::move(copied.error());
    err.context("bringing the session's worktree state into main");
    co_return base::fail(std::move(err));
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
  auto read = [&store] { return read_record(store); };
  const std::optional<Record> record = co_await runtime::on_blocking_pool_borrowing(std::move(read));
  bool agreed = !record || record->branch.empty();
  if (!agreed) {
    const std::string theirs = co_await commit_of(store_git(store), "refs/heads/" + record->branch);
    agreed = theirs.empty() || theirs == record->synced;
  }
  auto remove = [&store, agreed] {
    std::error_code ec;
    if (agreed) {
      fs::remove_all(store.dir, ec);
    } else {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      fs::rename(store.dir, store.dir.parent_path() / (store.name + std::string(kKeptSuffix) + std::to_string(seconds)),
                 ec);
      kLog.warn("a session's git store holds commits main lacks; kept beside the new one",
                {{"store", shown(store.dir)}});
    }
    fs::remove(store.record(), ec);
  };
  co_await runtime::on_blocking_pool_borrowing(std::move(remove));
}

}  // namespace git_project_fs
