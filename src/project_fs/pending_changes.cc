/*
 * Keeps a journal in main's .nivra directory of the writes and deletions in main that are still to
 * be sent, so that they outlast the process. Changes are recorded before they are made, so a
 * journal read back may list some that never happened; opening it compares the entries with the
 * files on disk and drops those main contradicts. From then on new changes are folded in and
 * saved, and each half is cleared once sent. Nothing here takes a lock.
 */
#include "project_fs/pending_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/beneath.h"
#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "project_fs/hash_map.h"
#include "project_fs/layout.h"
#include "project_fs/tree_hash.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::finalize"};

// A path the journal can stand for: one a merge can have written or deleted.
bool is_journal_path(const std::string& path) { return parse_store_path(path) && !is_hidden_path(path); }

// What a regular file beneath main holds now.
enum class OnDisk { kAbsent, kOther, kUnreadable };
// A default value means absent, which also covers what is no regular file: a directory, a symbolic
// link, a pipe.
struct FileState {
  OnDisk kind = OnDisk::kAbsent;  // kOther: a regular file, see `sha256`
  std::string sha256;
};

FileState file_state(const base::BeneathRoot& main, const std::string& relative) {
  // O_NOFOLLOW makes a link at the end of the path fail to open, and O_NONBLOCK keeps the open
  // from hanging on a pipe without a writer.
  auto fd = main.open_at(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // "Not a directory" means a parent of the path is a file now, as when d/only.txt is looked up
    // after d became a file. Other errors prove nothing about the file, so they count as
    // unreadable and not as absent.
    if (fd.error() == std::errc::no_such_file_or_directory || fd.error() == std::errc::not_a_directory ||
        fd.error() == std::errc::too_many_symbolic_link_levels) {
      return {};
    }
    return {OnDisk::kUnreadable, {}};
  }
  struct ::stat st {};
  if (::fstat(fd->get(), &st) != 0) return {OnDisk::kUnreadable, {}};
  if (!S_ISREG(st.st_mode)) return {};
  Sha256 h;
  std::string buf(kHashReadBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {OnDisk::kUnreadable, {}};
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return {OnDisk::kOther, h.hex()};
}

base::Error parse_error(const fs::path& path, std::string what) {
  return base::Error(std::move(what)).context("parse '" + path.string() + "'");
}
}  // namespace

// The later batch wins path by path: a.txt written and then deleted leaves just the deletion, and
// written once more leaves just the write. Writes are matched by where the bytes went, so a
// conflict copy does not replace the entry for the file it was made from.
void PendingStoreChanges::fold(const PendingStoreChanges& later) {
  for (const auto& w : later.writes) {
    std::erase_if(writes, [&](const PendingWrite& e) { return e.written_path == w.written_path; });
    // A conflict copy lands beside its path, so a deletion pending for that path still holds.
    if (!w.is_conflict) std::erase_if(deleted, [&](const PendingDeletion& d) { return d.path == w.path; });
    writes.push_back(w);
  }
  for (const auto& d : later.deleted) {
    std::erase_if(writes, [&](const PendingWrite& e) { return e.written_path == d.path; });
    std::erase_if(deleted, [&](const PendingDeletion& e) { return e.path == d.path; });
    deleted.push_back(d);
  }
}

fs::path pending_store_changes_path(const fs::path& main_dir) {
  return layout::in_nivra(main_dir, layout::kPendingStoreChanges);
}

base::Result<PendingStoreChanges> load_pending_store_changes(const fs::path& main_dir) {
  const fs::path path = pending_store_changes_path(main_dir);
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return PendingStoreChanges{};
  TRY_ASSIGN(auto text, base::read_file(path), "read '" + path.string() + "'");
  TRY_ASSIGN(auto json, base::parse_strict(text), "parse '" + path.string() + "'");
  if (!json.is_object()) return base::fail(parse_error(path, "not a JSON object"));
  PendingStoreChanges out;
  size_t dropped = 0;
  if (const auto* writes = base::get_array(json, "writes")) {
    for (const auto& w : *writes) {
      auto store_path = base::get_string(w, "path");
      auto written = base::get_string(w, "written_path");
      auto conflict = base::get_bool(w, "is_conflict");
      // A malformed entry fails the whole load, while a well-formed one naming no project file is
      // skipped and counted. The hash is optional, and an empty one means the content cannot be
      // checked.
      if (!store_path || !written || !conflict) return base::fail(parse_error(path, "bad write entry"));
      if (!is_journal_path(*store_path) || !is_journal_path(*written)) {
        ++dropped;
        continue;
      }
      out.writes.push_back(PendingWrite{*store_path, *written, *conflict, base::get_string(w, "sha256").value_or(""),
                                        base::get_string(w, "session_id").value_or("")});
    }
  }
  if (const auto* deleted = base::get_array(json, "deleted")) {
    for (const auto& d : *deleted) {
      // Journals written before hashes were kept list bare paths.
      std::optional<std::string> deleted_path =
          d.is_string() ? std::optional(d.get<std::string>()) : base::get_string(d, "path");
      if (!deleted_path) return base::fail(parse_error(path, "bad deleted entry"));
      if (!is_journal_path(*deleted_path)) {
        ++dropped;
        continue;
      }
      out.deleted.push_back(
          PendingDeletion{*deleted_path, d.is_object() ? base::get_string(d, "sha256").value_or("") : ""});
    }
  }
  if (dropped > 0) {
    kLog.warn("dropping pending store changes that name no project file",
              {{"path", path.string()}, {"dropped", dropped}});
  }
  return out;
}

base::Result<void> save_pending_store_changes(const fs::path& main_dir, const PendingStoreChanges& changes) {
  const fs::path path = pending_store_changes_path(main_dir);
  // No file stands for nothing pending. Removing one that is already gone sets no error, so saving
  // an empty journal twice works.
  if (changes.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return base::fail("remove '" + path.string() + "': " + ec.message());
    return {};
  }
  base::Json writes = base::Json::array();
  for (const auto& w : changes.writes) {
    base::Json entry = base::Json::object();
    entry["path"] = w.path;
    entry["written_path"] = w.written_path;
    entry["is_conflict"] = w.is_conflict;
    entry["sha256"] = w.sha256;
    if (!w.session_id.empty()) entry["session_id"] = w.session_id;
    writes.push_back(std::move(entry));
  }
  base::Json deleted = base::Json::array();
  for (const auto& d : changes.deleted) {
    base::Json entry = base::Json::object();
    entry["path"] = d.path;
    entry["sha256"] = d.sha256;
    deleted.push_back(std::move(entry));
  }
  base::Json json = base::Json::object();
  json["writes"] = std::move(writes);
  json["deleted"] = std::move(deleted);
  // Renamed into place without an fsync: it guards against the process
  // ending, not the machine, and a torn journal is read as empty.
  return write_atomic(path, base::to_compact(json), Flush::kNo);
}

PendingChangesJournal PendingChangesJournal::open_reconciled(const fs::path& main_dir) {
  PendingChangesJournal journal(main_dir);
  auto loaded = load_pending_store_changes(main_dir);
  if (!loaded) {
    kLog.warn("failed to read pending store changes; starting afresh", {{"error", loaded.error().to_string()}});
    return journal;
  }
  if (loaded->empty()) return journal;
  auto main = base::BeneathRoot::open(main_dir);
  if (!main) {
    // Nothing can be checked, so nothing is dropped: the upload reports it.
    journal.changes_ = std::move(*loaded);
    return journal;
  }
  // A write never made (cut before its rename) leaves other bytes there; an
  // unreadable file is kept for the upload to report.
  const size_t before = loaded->writes.size();
  std::erase_if(loaded->writes, [&](const PendingWrite& w) {
    const FileState state = file_state(*main, w.written_path);
    if (state.kind == OnDisk::kUnreadable) return false;
    // Without a recorded hash, the presence of a regular file is enough to keep the write.
    return state.kind == OnDisk::kAbsent || (!w.sha256.empty() && state.sha256 != w.sha256);
  });
  // A file at a deleted path means the deletion was never made, or a newer
  // store version was taken since; a directory there is a type change.
  const size_t dropped =
      std::erase_if(loaded->deleted,
                    [&](const PendingDeletion& d) { return file_state(*main, d.path).kind == OnDisk::kOther; }) +
      before - loaded->writes.size();
  journal.changes_ = std::move(*loaded);
  // So that a later pull does not honour what main has shown never happened.
  if (dropped > 0) {
    // A failed save is just logged: the journal returned is already reconciled, and stale entries
    // left on disk are checked again at the next open.
    if (auto saved = save_pending_store_changes(main_dir, journal.changes_); !saved) {
      kLog.warn("failed to save pending store changes", {{"error", saved.error().to_string()}});
    }
  }
  return journal;
}

void PendingChangesJournal::catch_up_base(std::string_view session_id, HashMap& base) const {
  if (session_id.empty()) return;
  for (const auto& w : changes_.writes) {
    // Only what reconciling kept: main still holds the bytes written.
    if (w.is_conflict || w.session_id != session_id || w.sha256.empty() || w.written_path != w.path) continue;
    base[w.path] = w.sha256;
  }
}

base::Result<void> PendingChangesJournal::record(const PendingStoreChanges& changes) {
  if (changes.empty()) return {};
  // Works on a copy so that memory changes only once the file is written. On a failed save the
  // journal keeps its former entries, and the error lets the caller stop before touching main.
  PendingStoreChanges next = changes_;
  next.fold(changes);
  if (auto saved = save_pending_store_changes(main_dir_, next); !saved) {
    return base::fail(std::move(saved.error()).context("journal pending store changes"));
  }
  changes_ = std::move(next);
  return {};
}

// Deletions still pending are written back; with none left, the save removes the file.
base::Result<void> PendingChangesJournal::writes_sent() {
  changes_.writes.clear();
  return save_pending_store_changes(main_dir_, changes_);
}

// Can come before or after writes_sent: whichever call empties the journal makes the file go.
base::Result<void> PendingChangesJournal::deletions_sent() {
  changes_.deleted.clear();
  return save_pending_store_changes(main_dir_, changes_);
}

}  // namespace project_fs
