// The one walker of directory trees, shared by everything that reads a whole
// tree, in two forms over the same directory reading. OrderedTreeWalk, pulled
// by one caller, hands out the entries in the order a single-threaded
// depth-first walk gives (list_dir).
// visit_tree hands every entry to a TreeVisitor on the walk's threads, each
// thread depth first through what it read, for callers that want their
// per-file work there: grep and
// find_files (which put their results back in walk order by TreeKey), the
// tree hash, the session copy and the skills listing.
//
// Each directory is opened relative to its parent's descriptor with
// O_NOFOLLOW (a link swapped in for a directory leads nowhere), read in one
// pass with getdents64, and judged by the caller's TreeRules on the thread
// that read it; nothing is probed by name, the rules see the listing. Entries
// whose type the listing leaves open are given their type with fstatat.
// Links are never followed; a directory moved from beneath the walk while it
// is opened is gone, like one removed. Every walk reads directories on a team
// of threads of its own (which may run in descriptor tables of their own);
// an OrderedTreeWalk is driven from one thread, a TreeVisitor is called from
// many at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/beneath.h"

namespace base {

enum class EntryType : uint8_t { Unknown, File, Dir, Link, Other };

EntryType entry_type_of(mode_t mode);

// One entry of a directory listing. `name` is NUL-terminated in place, so
// name.data() can be passed to openat.
struct ListedName {
  std::string_view name;
  EntryType type = EntryType::Unknown;
};

// Whatever a caller's rules keep for one directory (its ignore files, say),
// made when the directory is read and shared by the directories below it.
// Immutable once made: read from any walk thread.
struct DirScope {
  virtual ~DirScope() = default;
};

// What a walk lets through. Called on the walk's threads, concurrently for
// different directories: implementations must be safe for that (const and
// stateless, or locked).
class TreeRules {
 public:
  virtual ~TreeRules() = default;
  // A directory was read: the scope its entries are judged in (the parent's
  // by default). `relative` is its path below the start ("" for the start),
  // `entries` its listing with every type known where it could be read.
  virtual std::shared_ptr<const DirScope> enter(int dir_fd, std::string_view relative,
                                                std::span<const ListedName> entries,
                                                const std::shared_ptr<const DirScope>& parent) const;
  // Whether an entry below the start is kept: yielded or visited and, for a
  // directory within the depth limit, entered. `relative` is its path below
  // the start.
  virtual bool keep(const DirScope* scope, std::string_view relative, const ListedName& entry) const;
};

// Gives the calling thread a descriptor table of its own that holds only
// the standard streams and `keep` (-1: nothing more), for a thread of its
// own that opens and closes many files; false, with nothing changed, where
// the kernel cannot. Never for a thread that is not the caller's to change:
// afterwards it sees none of what the process opens.
bool own_descriptor_table(int keep = -1);

struct TreeWalkOptions {
  // Entries deeper than this are neither yielded nor read (the start's
  // children have depth 1); absent means no limit.
  std::optional<size_t> max_depth;
  // Threads that read directories, besides the caller's (0: the caller
  // alone). They start only once there is more than one directory to read;
  // in visit_tree, only once the walk has done a few hundred entries or a
  // few milliseconds of work, and then a doubling team as it goes on.
  size_t threads = 0;
  // visit_tree only: those threads each work in a descriptor table of their
  // own. Threads that open and close many small files in one shared table
  // queue on its lock; with tables of their own they do not. A descriptor
  // then never leaves the thread that opened it: directories travel as
  // paths below the start and are opened beneath it (never through a link),
  // and the visitor's `dir_fd` is valid on the thread it is called on only.
  // The rules and the visitor must then use no descriptor the process had
  // open besides the standard streams: on those threads its number is
  // closed, or names a file the thread opened since.
  bool private_descriptors = false;
};

// Walks the entries below an open directory in depth-first order (a
// directory right before its contents, its contents before its next
// sibling, each directory's entries in listing order): exactly the items a
// walk on one thread would give, while directories ahead of the caller are
// read on other threads (a bounded number of them, each holding its
// descriptor until the caller has passed it).
class OrderedTreeWalk {
 public:
  struct Item {
    // Non-zero for an error item: a directory that could not be opened or
    // read (after what it listed), or an entry whose type could not be read.
    int error = 0;
    std::string_view relative;  // below the start; valid until the next call
    std::string_view name;      // NUL-terminated; valid until the next call
    size_t depth = 0;
    EntryType type = EntryType::Unknown;
    // The directory that holds the entry, open; shared so that the entry can
    // be opened later, on another thread.
    std::shared_ptr<const UniqueFd> dir;
  };

  // `start` is an open directory (O_RDONLY | O_DIRECTORY); it is read as
  // the first directory.
  OrderedTreeWalk(UniqueFd start, std::shared_ptr<const TreeRules> rules, TreeWalkOptions options);
  OrderedTreeWalk(OrderedTreeWalk&&) noexcept;
  OrderedTreeWalk& operator=(OrderedTreeWalk&&) noexcept;
  // Stops the threads; directories not read yet are never read.
  ~OrderedTreeWalk();

  // The next item, or null at the end; valid until the next call.
  const Item* next();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Where an entry lies in the depth-first order of a walk: the indexes of
// the entries that lead to its directory, then its own index there. Keys
// order entries as a single-threaded depth-first walk would meet them.
// Immutable; cheap to copy (the directory's part is shared).
struct TreeKey {
  std::shared_ptr<const std::vector<uint32_t>> dir;  // null only for the start
  uint32_t index = 0;

  friend bool operator<(const TreeKey& a, const TreeKey& b);
};

// The place past which a walk needs nothing more (a caller that has its
// first results in walk order): the walk starts no work that lies wholly
// past it. Safe from any thread.
class TreeCutoff {
 public:
  // Keeps the earlier of the present cutoff and `key`.
  void lower_to(const TreeKey& key);
  // Whether `key` lies past the cutoff. Takes no lock: every thread of the
  // walk asks before each job and each file.
  bool passed(const TreeKey& key) const;

 private:
  std::mutex mu_;  // for lower_to
  // Each cutoff is published once and never changed; the ones it replaced
  // stay until the walk's end (a search lowers it a few dozen times), so a
  // thread still comparing against one never sees it go.
  std::vector<std::unique_ptr<const TreeKey>> keys_;  // under mu_
  std::atomic<const TreeKey*> current_{nullptr};
};

// Receives the entries of a parallel walk, on the walk's threads (the
// caller's among them), concurrently. `worker` (below the walk's thread
// count + 1) tells the calls of one thread from another's, so each thread
// can gather into its own slot.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // A kept entry that is not entered as a directory: files, links, others,
  // and directories at the depth limit. `dir_relative` is the path of its
  // directory below the start. false stops the walk.
  virtual bool visit(size_t worker, int dir_fd, std::string_view dir_relative, const ListedName& entry,
                     const TreeKey& key) = 0;
  // A directory that could not be opened or read (`relative` "" for the
  // start), or an entry whose type could not be read. false stops the walk.
  virtual bool failed(std::string_view relative, std::error_code error) = 0;
  // A directory was read and is entered: called before anything below it is
  // visited or read (a copy makes its target here). `relative` is "" for the
  // start. false stops the walk.
  virtual bool entered(size_t worker, int dir_fd, std::string_view relative);
  // The walk is over (everything read and visited, or stopped): each of its
  // `team` threads (workers 0 to team - 1, the caller's among them) calls
  // this once, all of them at the same time, before the walk returns; for
  // work that goes on after the walk on its threads, such as putting in
  // order what each thread gathered.
  virtual void leaving(size_t worker, size_t team);
};

// Walks the tree below the open directory `start` with options.threads
// threads besides the caller's and returns when every directory was read and
// visited, a call returned false, or nothing before `cutoff` (when given) is
// left. Each thread takes the earliest work of the directory it read last
// (so it goes depth first), and an idle one the oldest work another thread
// left, or, in a walk with a cutoff, the earliest work left anywhere (so the
// team stays on the part of the tree whose results come first); no work that
// lies wholly past the cutoff is started. Directories with many entries are
// visited in slices on several threads. The team grows with the walk: a walk
// that ends within its first few hundred entries (a search that stops at its
// cap early) runs on the caller's thread alone.
void visit_tree(UniqueFd start, const TreeRules& rules, TreeVisitor& visitor, TreeWalkOptions options,
                const TreeCutoff* cutoff = nullptr);

}  // namespace base
