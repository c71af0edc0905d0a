// The pending-changes journal (<main>/.nivra/pending_store_changes.json):
// every change a merge makes to main is recorded here before it is made, and
// stays until the store has taken it, so that a merge or an upload cut short
// (an error, or the process ending mid-finalisation) is completed by the
// next finalisation of the project, and the store pull in between neither
// fetches a pending deletion back nor overwrites a pending upload.
//
// Blocking functions; call them on the blocking pool. The journal is read
// and written only under the project lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "project_fs/hash_map.h"

namespace project_fs {

// A file of main the store has not taken yet: `written_path` is sent under
// the store path `path` (the same path unless it is a conflict copy);
// `sha256` is what the write put there (empty in journals that predate it).
// `session_id` names the session whose copy held exactly these bytes when
// main took them (empty for a merged text or a conflict copy): until that
// session's base map is saved again, main's version there is the session's
// own work, not a change made beside it.
struct PendingWrite {
  std::string path;
  std::string written_path;
  bool is_conflict = false;
  std::string sha256;
  std::string session_id;
  bool operator==(const PendingWrite&) const = default;
};

// A path removed from main that the store has not marked deleted yet, with
// the hash of the content removed.
struct PendingDeletion {
  std::string path;
  std::string sha256;
  bool operator==(const PendingDeletion&) const = default;
};

struct PendingStoreChanges {
  std::vector<PendingWrite> writes;
  std::vector<PendingDeletion> deleted;

  bool empty() const { return writes.empty() && deleted.empty(); }
  // Folds later changes in: a later write of a file replaces an earlier
  // entry for the same file and cancels the deletion of its path; a later
  // deletion cancels every earlier write of that file.
  void fold(const PendingStoreChanges& later);
};

std::filesystem::path pending_store_changes_path(const std::filesystem::path& main_dir);

// An absent journal is empty. Entries that do not name a visible file of
// main as a plain relative path (a hidden or temporary name, "..", an
// absolute path) are dropped: they can never be sent.
base::Result<PendingStoreChanges> load_pending_store_changes(const std::filesystem::path& main_dir);
// Writes the journal by temporary name and rename, or removes it when empty.
base::Result<void> save_pending_store_changes(const std::filesystem::path& main_dir,
                                              const PendingStoreChanges& changes);

// The journal as one finalisation works with it.
class PendingChangesJournal {
 public:
  // Loads main's journal and keeps only what main shows happened: a write
  // whose file holds the bytes it wrote, a deletion whose file is still
  // gone. An unreadable journal is logged and started afresh.
  static PendingChangesJournal open_reconciled(const std::filesystem::path& main_dir);

  const PendingStoreChanges& changes() const { return changes_; }
  // Puts into `base` the hash of every pending write main took from
  // `session_id`'s copy: a finalisation cut short after its writes into main
  // but before the session's new base map was saved left that map behind
  // main, and the session's next changes would read as clashing with its
  // own earlier ones.
  void catch_up_base(std::string_view session_id, HashMap& base) const;
  // Adds changes that are about to be made to main and saves the journal;
  // make them only when this succeeds.
  base::Result<void> record(const PendingStoreChanges& changes);
  // The store took every pending write, or every pending deletion.
  base::Result<void> writes_sent();
  base::Result<void> deletions_sent();

 private:
  explicit PendingChangesJournal(std::filesystem::path main_dir) : main_dir_(std::move(main_dir)) {}
  std::filesystem::path main_dir_;
  PendingStoreChanges changes_;
};

}  // namespace project_fs
