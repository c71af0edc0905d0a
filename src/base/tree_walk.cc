#include "base/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>

namespace base {

EntryType entry_type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Dir;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

std::shared_ptr<const DirScope> TreeRules::enter(int, std::string_view, std::span<const ListedName>,
                                                 const std::shared_ptr<const DirScope>& parent) const {
  return parent;
}

bool TreeRules::keep(const DirScope*, std::string_view, const ListedName&) const { return true; }

bool TreeVisitor::entered(size_t, int, std::string_view) { return true; }

void TreeVisitor::leaving(size_t, size_t) {}

bool own_descriptor_table(int keep) {
  // What else the process had open stays the process's: a copy held here
  // would keep a pipe from its end.
  const unsigned above = static_cast<unsigned>(std::max(keep, 2)) + 1;
  if (::close_range(above, ~0U, CLOSE_RANGE_UNSHARE) != 0) return false;
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  return true;
}

namespace {

// getdents64 fills this much per call; a directory of a few hundred entries
// is one call.
constexpr size_t kDentsBytes = 32 * 1024;

// One directory as read: its kept entries (and the entries whose type could
// not be read, as error items) in listing order.
struct Listing {
  std::shared_ptr<const UniqueFd> fd;
  std::string relative;  // below the start; "" for the start
  size_t depth = 0;      // the directory's own
  std::shared_ptr<const DirScope> scope;
  std::string names;  // every listed name, each NUL-terminated
  struct Child {
    uint32_t offset;
    uint32_t size;
    EntryType type;
    int error;  // the type could not be read: an error item
  };
  std::vector<Child> children;
  int error = 0;  // opening or reading failed (reported after the children)

  std::string_view name_of(const Child& c) const { return std::string_view(names).substr(c.offset, c.size); }
};

// A thread's buffers for reading directories.
struct Scratch {
  std::vector<char> dents = std::vector<char>(kDentsBytes);
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // name offsets and sizes
  std::vector<EntryType> types;
  std::string names;
  std::vector<ListedName> listed;
  std::vector<int> errors;
  std::string path;
};

std::string joined(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty()) out += '/';
  out.append(name);
  return out;
}

EntryType type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Dir;
    case DT_LNK: return EntryType::Link;
    case DT_UNKNOWN: return EntryType::Unknown;
    default: return EntryType::Other;
  }
}

// Reads the directory `fd` (already open) into `out`, judged by `rules`.
void read_open_directory(Listing& out, const TreeRules& rules, const std::shared_ptr<const DirScope>& parent_scope,
                         Scratch& scratch) {
  const int fd = out.fd->get();
  // Gathered in the thread's buffers first, then moved into the listing at
  // their final size: growing the listing's own as names come would take a
  // dozen allocations for a large directory, and every walk thread shares
  // one heap.
  scratch.spans.clear();
  scratch.types.clear();
  scratch.names.clear();
  for (;;) {
    const ssize_t n = ::getdents64(fd, scratch.dents.data(), scratch.dents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct ::dirent64*>(scratch.dents.data() + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      scratch.spans.emplace_back(static_cast<uint32_t>(scratch.names.size()), static_cast<uint32_t>(name.size()));
      scratch.names.append(name);
      scratch.names += '\0';
      scratch.types.push_back(type_of_dirent(d->d_type));
    }
  }
  out.names.assign(scratch.names);
  out.children.reserve(scratch.types.size());
  for (const EntryType type : scratch.types) out.children.push_back(Listing::Child{0, 0, type, 0});
  // Names are in place now: views into them stay valid.
  scratch.listed.clear();
  for (size_t i = 0; i < out.children.size(); ++i) {
    Listing::Child& c = out.children[i];
    c.offset = scratch.spans[i].first;
    c.size = scratch.spans[i].second;
    if (c.type == EntryType::Unknown) {
      struct ::stat st {};
      if (::fstatat(fd, out.names.data() + c.offset, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        c.type = entry_type_of(st.st_mode);
      } else {
        c.error = errno;
      }
    }
    scratch.listed.push_back(ListedName{out.name_of(c), c.type});
  }
  out.scope = rules.enter(fd, out.relative, scratch.listed, parent_scope);
  size_t kept = 0;
  for (size_t i = 0; i < out.children.size(); ++i) {
    const Listing::Child c = out.children[i];
    if (c.error == 0) {
      scratch.path.assign(out.relative);
      if (!scratch.path.empty()) scratch.path += '/';
      scratch.path.append(out.name_of(c));
      if (!rules.keep(out.scope.get(), scratch.path, scratch.listed[i])) continue;
    }
    out.children[kept++] = c;
  }
  out.children.resize(kept);
}

// Opens `name` below `parent` as a directory and reads it.
void read_directory(Listing& out, int parent, const char* name, const TreeRules& rules,
                    const std::shared_ptr<const DirScope>& parent_scope, Scratch& scratch) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return;
  }
  out.fd = std::make_shared<const UniqueFd>(fd);
  read_open_directory(out, rules, parent_scope, scratch);
}

bool may_enter(const TreeWalkOptions& options, size_t depth) {
  return !options.max_depth || depth < *options.max_depth;
}

// Opens `relative` ("" for the start itself) beneath `start` as a directory
// to read, following no link on the way: openat2, or one component at a
// time with O_NOFOLLOW where the kernel has no openat2. -1 with errno set.
int open_dir_below(int start, const std::string& relative) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (relative.empty()) return ::openat(start, ".", kFlags);
#ifdef SYS_openat2
  struct open_how how = {};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, start, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
    if (errno != EAGAIN && errno != EINTR) break;
  }
  // EXDEV: with links refused and no ".." in the name, the only escape is a
  // rename that moved a directory on the way out from beneath the start
  // during the lookup: to the walk the directory is gone from where it was
  // listed.
  if (errno == EXDEV) errno = ENOENT;
  if (errno != ENOSYS) return -1;
#endif
  int dir = -1;  // -1 while still at the start
  for (size_t pos = 0;;) {
    const size_t slash = relative.find('/', pos);
    const std::string part = relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    const int next = ::openat(dir < 0 ? start : dir, part.c_str(), kFlags);
    const int err = errno;
    if (dir >= 0) ::close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
    if (slash == std::string::npos) return dir;
    pos = slash + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The ordered walk. Directories wait in a queue ordered by their place in the
// depth-first order (the indexes of the entries leading to them), so the
// threads read the ones the caller reaches soonest; the caller reads a
// directory itself when no thread has taken it yet.

namespace {

// Directories read (or being read) ahead of the caller at most: each holds
// its descriptor until the caller passes it.
constexpr size_t kLookahead = 256;

struct Slot;

struct OrderedListing {
  Listing listing;
  std::vector<std::shared_ptr<Slot>> subs;  // per child: the directory to enter, or null
};

struct Slot {
  std::vector<uint32_t> key;
  std::shared_ptr<const UniqueFd> parent;  // null for the start
  std::string name;
  std::string relative;
  size_t depth = 0;
  std::shared_ptr<const DirScope> scope;  // the parent's
  enum class Stage { kQueued, kClaimed, kReady } stage = Stage::kQueued;
  bool by_thread = false;
  std::unique_ptr<OrderedListing> read;
};

struct LaterFirst {
  bool operator()(const std::shared_ptr<Slot>& a, const std::shared_ptr<Slot>& b) const { return a->key > b->key; }
};

}  // namespace

struct OrderedTreeWalk::State {
  std::shared_ptr<const TreeRules> rules;
  TreeWalkOptions options;
  UniqueFd start;

  std::mutex mu;
  std::condition_variable work_ready;
  std::condition_variable slot_ready;
  std::priority_queue<std::shared_ptr<Slot>, std::vector<std::shared_ptr<Slot>>, LaterFirst> queue;
  size_t ahead = 0;  // slots claimed by threads that the caller has not reached
  bool stopping = false;
  std::vector<std::thread> threads;

  struct Frame {
    std::shared_ptr<Slot> slot;
    OrderedListing* read = nullptr;  // once obtained
    size_t next = 0;
    bool error_shown = false;
  };
  std::vector<Frame> stack;
  Item item;
  std::string relative;
  Scratch scratch;

  ~State() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    work_ready.notify_all();
    for (auto& t : threads) t.join();
  }

  std::unique_ptr<OrderedListing> read_slot(Slot& slot, Scratch& s) {
    auto out = std::make_unique<OrderedListing>();
    Listing& l = out->listing;
    l.relative = slot.relative;
    l.depth = slot.depth;
    if (slot.parent == nullptr) {
      l.fd = std::make_shared<const UniqueFd>(std::move(start));
      read_open_directory(l, *rules, slot.scope, s);
    } else {
      read_directory(l, slot.parent->get(), slot.name.c_str(), *rules, slot.scope, s);
    }
    out->subs.resize(l.children.size());
    const size_t child_depth = l.depth + 1;
    if (!may_enter(options, child_depth)) return out;
    for (size_t i = 0; i < l.children.size(); ++i) {
      const Listing::Child& c = l.children[i];
      if (c.error != 0 || c.type != EntryType::Dir) continue;
      auto sub = std::make_shared<Slot>();
      sub->key.reserve(slot.key.size() + 1);
      sub->key = slot.key;
      sub->key.push_back(static_cast<uint32_t>(i));
      sub->parent = l.fd;
      sub->name = std::string(l.name_of(c));
      sub->relative = joined(l.relative, sub->name);
      sub->depth = child_depth;
      sub->scope = l.scope;
      out->subs[i] = std::move(sub);
    }
    return out;
  }

  // Under the lock: the slot is read; its directories join the queue.
  void finish(Slot& slot, std::unique_ptr<OrderedListing> read) {
    size_t queued = 0;
    for (const auto& sub : read->subs) {
      if (sub == nullptr) continue;
      queue.push(sub);
      ++queued;
    }
    slot.read = std::move(read);
    slot.stage = Slot::Stage::kReady;
    if (queued > 0 && threads.empty() && options.threads > 0) {
      threads.reserve(options.threads);
      for (size_t i = 0; i < options.threads; ++i) threads.emplace_back([this] { work(); });
    }
    for (size_t i = 0; i < std::min(queued, threads.size()); ++i) work_ready.notify_one();
  }

  void work() {
    Scratch s;
    std::unique_lock lock(mu);
    for (;;) {
      work_ready.wait(lock, [&] { return stopping || (!queue.empty() && ahead < kLookahead); });
      if (stopping) return;
      std::shared_ptr<Slot> slot = queue.top();
      queue.pop();
      if (slot->stage != Slot::Stage::kQueued) continue;  // the caller took it
      slot->stage = Slot::Stage::kClaimed;
      slot->by_thread = true;
      ++ahead;
      lock.unlock();
      auto read = read_slot(*slot, s);
      lock.lock();
      finish(*slot, std::move(read));
      slot_ready.notify_one();
    }
  }

  // The slot's listing, read by the caller when no thread has it.
  OrderedListing& obtain(Slot& slot) {
    std::unique_lock lock(mu);
    if (slot.stage == Slot::Stage::kQueued) {
      slot.stage = Slot::Stage::kClaimed;
      lock.unlock();
      auto read = read_slot(slot, scratch);
      lock.lock();
      finish(slot, std::move(read));
      return *slot.read;
    }
    slot_ready.wait(lock, [&] { return slot.stage == Slot::Stage::kReady; });
    if (slot.by_thread) {
      slot.by_thread = false;
      if (ahead-- == kLookahead) work_ready.notify_all();
    }
    return *slot.read;
  }

  const Item* next() {
    while (!stack.empty()) {
      Frame& frame = stack.back();
      Slot& slot = *frame.slot;
      if (frame.read == nullptr) frame.read = &obtain(slot);
      OrderedListing& read = *frame.read;
      const Listing& l = read.listing;
      if (frame.next < l.children.size()) {
        const size_t i = frame.next++;
        const Listing::Child& c = l.children[i];
        relative.assign(l.relative);
        if (!relative.empty()) relative += '/';
        relative.append(l.name_of(c));
        item.error = c.error;
        item.relative = relative;
        item.name = l.name_of(c);
        item.depth = l.depth + 1;
        item.type = c.type;
        item.dir = l.fd;
        if (read.subs[i] != nullptr) stack.push_back(Frame{std::move(read.subs[i])});
        return &item;
      }
      if (l.error != 0 && !frame.error_shown) {
        frame.error_shown = true;
        item.error = l.error;
        item.relative = l.relative;
        item.name = {};
        item.depth = l.depth;
        item.type = EntryType::Dir;
        item.dir = nullptr;
        return &item;
      }
      slot.read.reset();
      stack.pop_back();
    }
    item.dir = nullptr;
    return nullptr;
  }
};

OrderedTreeWalk::OrderedTreeWalk(UniqueFd start, std::shared_ptr<const TreeRules> rules, TreeWalkOptions options)
    : state_(std::make_unique<State>()) {
  state_->rules = std::move(rules);
  state_->options = options;
  state_->start = std::move(start);
  if (may_enter(options, 0)) state_->stack.push_back(State::Frame{std::make_shared<Slot>()});
}
OrderedTreeWalk::OrderedTreeWalk(OrderedTreeWalk&&) noexcept = default;
OrderedTreeWalk& OrderedTreeWalk::operator=(OrderedTreeWalk&&) noexcept = default;
OrderedTreeWalk::~OrderedTreeWalk() = default;

const OrderedTreeWalk::Item* OrderedTreeWalk::next() { return state_->next(); }

// ---------------------------------------------------------------------------
// The parallel visit: jobs are directories to read and slices of read
// directories to visit, kept in a lane per thread; the thread that finishes
// the last job pending ends the walk.

namespace {

// The order of two places, each given as the indexes that lead to its
// directory (null for the start) and its own index there.
bool place_less(const std::vector<uint32_t>* x, uint32_t x_index, const std::vector<uint32_t>* y, uint32_t y_index) {
  if (x == nullptr) return y != nullptr;  // the start comes first
  if (y == nullptr) return false;
  const size_t n = std::min(x->size(), y->size());
  for (size_t k = 0; k < n; ++k) {
    if ((*x)[k] != (*y)[k]) return (*x)[k] < (*y)[k];
  }
  if (x->size() == y->size()) return x_index < y_index;
  // One lies below the other's directory: compare the next step of each;
  // when they agree, the shorter path is a directory above the other.
  if (x->size() < y->size()) return x_index <= (*y)[n];
  return (*x)[n] < y_index;
}

}  // namespace

bool operator<(const TreeKey& a, const TreeKey& b) { return place_less(a.dir.get(), a.index, b.dir.get(), b.index); }

void TreeCutoff::lower_to(const TreeKey& key) {
  std::lock_guard lock(mu_);
  const TreeKey* now = current_.load(std::memory_order_relaxed);
  if (now != nullptr && !(key < *now)) return;
  keys_.push_back(std::make_unique<const TreeKey>(key));
  current_.store(keys_.back().get(), std::memory_order_release);
}

bool TreeCutoff::passed(const TreeKey& key) const {
  const TreeKey* now = current_.load(std::memory_order_acquire);
  return now != nullptr && *now < key;
}

namespace {

// A visit's team grows with the work it has done, in entries (directories
// read and entries visited) or, for entries that take long (large files to
// search), in time: the caller alone for the first kSoloEntries or
// kSoloTime, then a team that doubles with every kDoublingEntries or
// kDoublingTime more. A search that stops at its cap within its first few
// hundred entries is one thread's work: a team started at once spent more on
// starting, on the heap's one lock and on entries past the cap than it saved
// (a 200-line grep took three times as long with fourteen threads as with
// none). A walk of the whole tree has its whole team after about a thousand
// entries.
constexpr size_t kSoloEntries = 256;
constexpr size_t kDoublingEntries = 128;
constexpr std::chrono::microseconds kSoloTime{2000};
constexpr std::chrono::microseconds kDoublingTime{250};

// The team a visit may have after `done` entries and `age` of work.
size_t team_allowed(size_t threads, size_t done, std::chrono::steady_clock::duration age) {
  size_t doublings = 0;
  bool started = false;
  if (done >= kSoloEntries) {
    started = true;
    doublings = (done - kSoloEntries) / kDoublingEntries;
  }
  if (age >= kSoloTime) {
    started = true;
    doublings = std::max<size_t>(doublings, (age - kSoloTime) / kDoublingTime);
  }
  if (!started) return 0;
  return doublings >= 16 ? threads : std::min(threads, size_t{1} << doublings);
}

// A directory's entries are visited in slices of this many, so that one
// large directory spreads over the threads.
constexpr size_t kVisitSlice = 64;

struct VisitListing {
  Listing listing;
  std::shared_ptr<const std::vector<uint32_t>> place;  // the indexes leading to it
};

// A directory to read, entry key.index of the listing `in` (the start when
// `in` is null), or the slice [begin, end) of `in` to visit. A directory
// names itself by its parent's listing, not by a name and a path of its own:
// a directory of a thousand subdirectories pushes a thousand jobs, which a
// walk that stops early mostly never runs, and every allocation of the walk's
// threads takes the heap's one lock.
struct VisitJob {
  TreeKey key;  // the directory's own place, or the slice's first entry's
  std::shared_ptr<const VisitListing> in;
  uint32_t begin = 0;
  uint32_t end = 0;  // 0 for a directory

  bool is_slice() const { return end != 0; }
};

// A key's place, copied so that it shares nothing with the key: a copy of
// the TreeKey would count references to its directory's indexes, which every
// job of the directory holds, from the thread that looks.
struct KeyCopy {
  std::vector<uint32_t> dir;
  bool start = true;
  uint32_t index = 0;

  void assign(const TreeKey& key) {
    start = key.dir == nullptr;
    if (!start) dir.assign(key.dir->begin(), key.dir->end());
    index = key.index;
  }
  // Whether `key` lies before this place.
  bool follows(const TreeKey& key) const { return place_less(key.dir.get(), key.index, start ? nullptr : &dir, index); }
};

// Jobs wait in one lane per thread: a thread takes the latest job of its own
// lane (the earliest place of the directory it read last, so each thread goes
// depth first) and, with none left, one of another's. One queue for all of
// them was held so often by so many threads, each job a small directory, that
// threads slept on its lock more than they read.
//
// A lane is the stack of its thread's depth-first walk: its latest job is its
// earliest in walk order, its oldest the latest. In a walk with a cutoff an
// idle thread takes the earliest of every lane's latest, the earliest work
// there is. Taking the oldest, idle threads went to the far end of the tree
// and walked whole subtrees there while one thread walked the part that held
// the results: a search that stops at 200 lines read twelve times the
// directories it reads now. A walk of the whole tree takes the oldest, which
// holds the most work.
struct Lane {
  std::mutex mu;
  std::deque<VisitJob> jobs;  // pushed at the back, latest place first
  std::atomic<size_t> size{0};
};

class Visit {
 public:
  Visit(UniqueFd start, const TreeRules& rules, TreeVisitor& visitor, TreeWalkOptions options, const TreeCutoff* cutoff)
      : rules_(rules),
        visitor_(visitor),
        options_(options),
        cutoff_(cutoff),
        start_(std::move(start)),
        lanes_(options.threads + 1),
        best_keys_(options.threads + 1) {}

  void run() {
    began_ = std::chrono::steady_clock::now();
    pending_ = 1;
    lanes_[0].jobs.push_back(VisitJob{});  // the start
    lanes_[0].size = 1;
    queued_ = 1;
    work(0);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(team_mu_);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void work(size_t worker) {
    if (worker == 1) wait_for_first_turn();
    // The caller's thread keeps the process's table: it is the caller's.
    if (worker > 0 && options_.private_descriptors) own_descriptor_table(start_.get());
    Scratch s;
    std::vector<VisitJob> more;  // what a directory read adds, kept from one to the next
    for (;;) {
      std::optional<VisitJob> job = take(worker);
      if (!job) break;
      bool go_on = true;
      // Nothing wholly past the cutoff is started.
      if (!past_cutoff(job->key)) {
        go_on = job->is_slice() ? visit_read_slice(worker, *job->in, job->begin, job->end)
                                : read_and_visit(worker, *job, s, more);
      }
      job.reset();  // lets go of the directory before the walk may end
      grow();
      if (!go_on) stop();
      if (pending_.fetch_sub(1) == 1) wake_all();  // the last job: the end
    }
    // No thread starts once one has left, so the team is complete.
    size_t team;
    {
      std::lock_guard lock(team_mu_);
      ended_ = true;
      team = threads_.size() + 1;
    }
    visitor_.leaving(worker, team);
  }

  // The next job for `worker`, waiting for one while others may still add
  // some; nothing at the end or once stopped.
  std::optional<VisitJob> take(size_t worker) {
    for (;;) {
      if (stopped()) return std::nullopt;
      if (auto job = pop(worker, /*latest=*/true)) return job;
      if (auto job = steal(worker)) return job;
      std::unique_lock lock(idle_mu_);
      const uint64_t seen = generation_;
      ++sleepers_;
      // A job pushed before this thread said it sleeps is counted by now;
      // one pushed after it wakes it.
      if (queued_ > 0 || stopped() || pending_ == 0) {
        --sleepers_;
        if (queued_ > 0) continue;
        return std::nullopt;
      }
      idle_.wait(lock, [&] { return generation_ != seen; });
      --sleepers_;
    }
  }

  // A job of another lane for `worker`, whose own lane is empty: with a
  // cutoff the earliest there is, else the oldest of the first lane that
  // has one.
  std::optional<VisitJob> steal(size_t worker) {
    if (cutoff_ == nullptr) {
      for (size_t i = 1; i < lanes_.size(); ++i) {
        if (auto job = pop((worker + i) % lanes_.size(), /*latest=*/false)) return job;
      }
      return std::nullopt;
    }
    size_t best = lanes_.size();
    KeyCopy& best_key = best_keys_[worker];
    for (size_t i = 1; i < lanes_.size(); ++i) {
      const size_t index = (worker + i) % lanes_.size();
      Lane& lane = lanes_[index];
      if (lane.size.load(std::memory_order_relaxed) == 0) continue;
      // A lane that its owner or another thief holds is passed over: waiting
      // for each in turn, idle threads queued on the lanes' locks.
      std::unique_lock lock(lane.mu, std::try_to_lock);
      if (!lock.owns_lock() || lane.jobs.empty()) continue;
      const TreeKey& key = lane.jobs.back().key;
      if (best == lanes_.size() || best_key.follows(key)) {
        best = index;
        best_key.assign(key);
      }
    }
    // The lane may have changed since: its latest job is still its earliest.
    return best == lanes_.size() ? std::nullopt : pop(best, /*latest=*/true);
  }

  // Takes the latest job of a lane, or its oldest. A lane whose latest job
  // lies past the cutoff is dropped whole instead: a lane is in walk order,
  // so the rest lie past it too. Taken one at a time, by threads that queued
  // on the lanes' locks, such jobs kept a search that had its results for
  // a millisecond.
  std::optional<VisitJob> pop(size_t lane_index, bool latest) {
    Lane& lane = lanes_[lane_index];
    if (lane.size.load(std::memory_order_relaxed) == 0) return std::nullopt;
    size_t dropped = 0;
    {
      std::lock_guard lock(lane.mu);
      if (lane.jobs.empty()) return std::nullopt;
      if (!latest || !past_cutoff(lane.jobs.back().key)) {
        std::optional<VisitJob> job;
        if (latest) {
          job.emplace(std::move(lane.jobs.back()));
          lane.jobs.pop_back();
        } else {
          job.emplace(std::move(lane.jobs.front()));
          lane.jobs.pop_front();
        }
        lane.size.store(lane.jobs.size(), std::memory_order_relaxed);
        --queued_;
        return job;
      }
      dropped = lane.jobs.size();
      lane.jobs.clear();  // lets go of the directories before the walk may end
      lane.size.store(0, std::memory_order_relaxed);
      queued_ -= dropped;
    }
    if (pending_.fetch_sub(dropped) == dropped) wake_all();
    return std::nullopt;
  }

  bool past_cutoff(const TreeKey& key) const {
    return cutoff_ != nullptr && key.dir != nullptr && cutoff_->passed(key);
  }

  // Puts `more` (one directory's, in walk order) in the worker's lane so
  // that the earliest comes out first, wakes a sleeper and starts threads
  // while there is more work than threads to take it.
  void push(size_t worker, std::vector<VisitJob>& more) {
    const size_t n = more.size();
    pending_ += n;
    Lane& lane = lanes_[worker];
    {
      std::lock_guard lock(lane.mu);
      for (auto it = more.rbegin(); it != more.rend(); ++it) lane.jobs.push_back(std::move(*it));
      lane.size.store(lane.jobs.size(), std::memory_order_relaxed);
    }
    queued_ += n;
    if (sleepers_ > 0) {
      {
        std::lock_guard lock(idle_mu_);
        ++generation_;
      }
      if (n == 1) {
        idle_.notify_one();
      } else {
        idle_.notify_all();
      }
      return;
    }
    grow();
  }

  // Starts threads while there is more work queued than threads to take it,
  // up to the team the work done so far allows (team_allowed).
  void grow() {
    const size_t started = started_.load(std::memory_order_relaxed);
    if (started >= options_.threads) return;
    const size_t queued = queued_.load(std::memory_order_relaxed);
    if (queued == 0) return;
    const size_t allowed = team_allowed(options_.threads, done_.load(std::memory_order_relaxed),
                                        std::chrono::steady_clock::now() - began_);
    if (allowed > 0 && !first_go_.load(std::memory_order_relaxed)) let_first_go();
    if (started >= std::max<size_t>(allowed, 1)) return;
    std::lock_guard lock(team_mu_);
    if (threads_.empty() && allowed == 0 && !ended_ && !stopped()) {
      // The first helper starts now and waits for its time: the caller may
      // spend that time in one long visit, where nothing else would look.
      threads_.emplace_back([this] { work(1); });
      started_.store(1, std::memory_order_relaxed);
      return;
    }
    for (size_t wanted = queued; wanted > 0 && threads_.size() < allowed && !ended_ && !stopped(); --wanted) {
      const size_t id = threads_.size() + 1;
      threads_.emplace_back([this, id] { work(id); });
      started_.store(threads_.size(), std::memory_order_relaxed);
    }
  }

  // The first helper waits until the team may grow or the walk ends (at
  // once when it was started for a team that may).
  void wait_for_first_turn() {
    std::unique_lock lock(first_mu_);
    first_turn_.wait_until(lock, began_ + kSoloTime, [&] { return first_go_.load(std::memory_order_relaxed); });
  }

  void let_first_go() {
    {
      std::lock_guard lock(first_mu_);
      first_go_.store(true, std::memory_order_relaxed);
    }
    first_turn_.notify_all();
  }

  void stop() {
    stopped_.store(true, std::memory_order_relaxed);
    wake_all();
  }

  void wake_all() {
    {
      std::lock_guard lock(idle_mu_);
      ++generation_;
    }
    idle_.notify_all();
    if (!first_go_.load(std::memory_order_relaxed)) let_first_go();
  }

  // A slice of a directory another job read: with private descriptors its
  // descriptor stayed on the thread that read it, so it is opened again.
  bool visit_read_slice(size_t worker, const VisitListing& read, size_t begin, size_t end) {
    if (!options_.private_descriptors) return visit_slice(worker, read, read.listing.fd->get(), begin, end);
    const int fd = open_dir_below(start_.get(), read.listing.relative);
    if (fd < 0) return visitor_.failed(read.listing.relative, std::error_code(errno, std::generic_category()));
    const UniqueFd dir(fd);
    return visit_slice(worker, read, dir.get(), begin, end);
  }

  bool visit_slice(size_t worker, const VisitListing& read, int dir_fd, size_t begin, size_t end) {
    done_.fetch_add(end - begin, std::memory_order_relaxed);
    const Listing& l = read.listing;
    TreeKey key{read.place, 0};
    for (size_t i = begin; i < end; ++i) {
      const Listing::Child& c = l.children[i];
      if (c.error != 0) {
        if (!visitor_.failed(joined(l.relative, l.name_of(c)), std::error_code(c.error, std::generic_category()))) {
          return false;
        }
        continue;
      }
      if (c.type == EntryType::Dir && may_enter(options_, l.depth + 1)) continue;
      key.index = static_cast<uint32_t>(i);
      if (!visitor_.visit(worker, dir_fd, l.relative, ListedName{l.name_of(c), c.type}, key)) return false;
      if (i % 16 == 0) {
        if (stopped()) return false;
        grow();
      }
    }
    return true;
  }

  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  bool read_and_visit(size_t worker, const VisitJob& job, Scratch& s, std::vector<VisitJob>& more) {
    done_.fetch_add(1, std::memory_order_relaxed);
    auto read = std::make_shared<VisitListing>();
    Listing& l = read->listing;
    const Listing* parent = job.in != nullptr ? &job.in->listing : nullptr;
    static const std::shared_ptr<const DirScope> kNoScope;
    const std::shared_ptr<const DirScope>& scope = parent != nullptr ? parent->scope : kNoScope;
    std::string_view name;  // NUL-terminated in the parent's listing
    if (parent != nullptr) {
      name = parent->name_of(parent->children[job.key.index]);
      l.relative = joined(parent->relative, name);
      l.depth = parent->depth + 1;
    }
    if (job.key.dir == nullptr) {
      read->place = std::make_shared<const std::vector<uint32_t>>();
    } else {
      auto place = std::make_shared<std::vector<uint32_t>>();
      place->reserve(job.key.dir->size() + 1);
      *place = *job.key.dir;
      place->push_back(job.key.index);
      read->place = std::move(place);
    }
    // With private descriptors the start stays open for the whole walk (every
    // directory is opened beneath it), and each directory's descriptor stays
    // with this thread: it leaves the listing before others can see it.
    std::shared_ptr<const UniqueFd> own;
    if (options_.private_descriptors) {
      const int fd = open_dir_below(start_.get(), l.relative);
      if (fd < 0) {
        l.error = errno;
      } else {
        l.fd = std::make_shared<const UniqueFd>(fd);
        read_open_directory(l, rules_, scope, s);
        own = std::move(l.fd);
      }
    } else if (parent == nullptr) {
      l.fd = std::make_shared<const UniqueFd>(std::move(start_));
      read_open_directory(l, rules_, scope, s);
      own = l.fd;
    } else {
      read_directory(l, parent->fd->get(), name.data(), rules_, scope, s);
      own = l.fd;
    }
    if (l.error != 0 && !visitor_.failed(l.relative, std::error_code(l.error, std::generic_category()))) return false;
    if (own == nullptr) return true;  // nothing was read
    if (!visitor_.entered(worker, own->get(), l.relative)) return false;
    more.clear();
    if (may_enter(options_, l.depth + 1)) {
      for (size_t i = 0; i < l.children.size(); ++i) {
        const Listing::Child& c = l.children[i];
        if (c.error != 0 || c.type != EntryType::Dir) continue;
        more.push_back(VisitJob{TreeKey{read->place, static_cast<uint32_t>(i)}, read, 0, 0});
      }
    }
    const size_t n = l.children.size();
    for (size_t begin = kVisitSlice; begin < n; begin += kVisitSlice) {
      more.push_back(VisitJob{TreeKey{read->place, static_cast<uint32_t>(begin)}, read, static_cast<uint32_t>(begin),
                              static_cast<uint32_t>(std::min(n, begin + kVisitSlice))});
    }
    if (!more.empty()) {
      std::sort(more.begin(), more.end(),
                [](const VisitJob& x, const VisitJob& y) { return x.key.index < y.key.index; });
      push(worker, more);
    }
    return visit_slice(worker, *read, own->get(), 0, std::min(n, kVisitSlice));
  }

  const TreeRules& rules_;
  TreeVisitor& visitor_;
  const TreeWalkOptions options_;
  const TreeCutoff* cutoff_;
  UniqueFd start_;
  std::vector<Lane> lanes_;
  std::vector<KeyCopy> best_keys_;  // each worker's own, for steal
  // Jobs pushed and not yet done (in a lane or running): 0 is the end.
  std::atomic<size_t> pending_{0};
  std::atomic<size_t> queued_{0};  // jobs in the lanes
  std::atomic<size_t> sleepers_{0};
  std::atomic<bool> stopped_{false};
  std::mutex idle_mu_;
  std::condition_variable idle_;
  uint64_t generation_ = 0;  // under idle_mu_: changes with every wake-up
  std::mutex team_mu_;
  std::vector<std::thread> threads_;  // under team_mu_
  std::atomic<size_t> started_{0};
  bool ended_ = false;           // under team_mu_: a thread has left, none starts
  std::atomic<size_t> done_{0};  // entries, for team_allowed
  std::mutex first_mu_;
  std::condition_variable first_turn_;
  std::atomic<bool> first_go_{false};  // set under first_mu_: the first helper's turn has come
  std::chrono::steady_clock::time_point began_;
};

}  // namespace

void visit_tree(UniqueFd start, const TreeRules& rules, TreeVisitor& visitor, TreeWalkOptions options,
                const TreeCutoff* cutoff) {
  Visit visit(std::move(start), rules, visitor, options, cutoff);
  visit.run();
}

}  // namespace base
