#include "project_fs/store_pull.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/beneath.h"
#include "base/utf8.h"
#include "project_fs/hash_map.h"
#include "project_fs/layout.h"
#include "project_fs/pending_changes.h"
#include "project_fs/rooted_files.h"
#include "runtime/blocking.h"
#include "runtime/notify.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::sync"};

// The pull's decisions about the phase-1 records, made on the pool.
struct Plan {
  HashMap synced;
  std::vector<std::string> fetch;  // ascending, each path once
  std::vector<int64_t> sizes;      // the declared size of each path to fetch
  std::vector<char> absent;        // whether main had no file at each
  uint64_t deleted_files = 0;
  uint64_t skipped_up_to_date = 0;
  uint64_t kept_local = 0;
  std::vector<SkippedStoreFile> too_large;  // ascending
};

// Reads main's files for the plan: the hash of a file the walk did not see
// (a hidden file, a link, one created meanwhile). On a first pull that is
// every file of the store, so a directory found missing is remembered (the
// plan makes none) and its files are known absent without a look.
class MainProbe {
 public:
  explicit MainProbe(const fs::path& main_dir) {
    if (auto opened = base::BeneathRoot::open(main_dir)) main_.emplace(std::move(*opened));
  }

  // Empty when the file cannot be read (absent, a link, unreadable): a read
  // that fails counts as absence.
  std::string hash(const fs::path& relative) {
    if (!main_) return {};
    const fs::path parent = relative.parent_path();
    if (!parent.empty()) {
      auto known = dirs_.find(parent.native());
      if (known == dirs_.end()) {
        known = dirs_.emplace(parent.native(), static_cast<bool>(main_->open_at(parent, O_PATH | O_DIRECTORY))).first;
      }
      if (!known->second) return {};
    }
    auto fd = main_->open_at(relative, O_RDONLY | O_NOFOLLOW);
    if (!fd) return {};
    auto bytes = base::read_all(fd->get());
    return bytes ? sha256_hex(*bytes) : std::string();
  }

 private:
  std::optional<base::BeneathRoot> main_;
  std::map<std::string, bool> dirs_;  // directory -> it opens as one
};

// Changes main made that the store has not taken yet: they count as local
// edits, so a pending upload is not overwritten and a pending deletion not
// fetched back while the store still holds the version deleted.
class PendingEdits {
 public:
  static PendingEdits load(const fs::path& main_dir, const std::string& project_id) {
    auto journal = load_pending_store_changes(main_dir);
    if (!journal) {
      kLog.warn("failed to read pending store changes; pulling without them",
                {{"project_id", project_id}, {"error", journal.error().to_string()}});
      return PendingEdits();
    }
    PendingEdits out;
    for (const auto& w : journal->writes) {
      if (!w.is_conflict) out.uploads_[w.written_path] = w.sha256;
    }
    for (const auto& d : journal->deleted) out.deletions_[d.path] = d.sha256;
    return out;
  }

  bool upload(const std::string& path, const std::string& hash) const { return pending(uploads_, path, hash); }
  bool deletion(const std::string& path, const std::string& hash) const { return pending(deletions_, path, hash); }

 private:
  static bool pending(const std::map<std::string, std::string>& changes, const std::string& path,
                      const std::string& hash) {
    auto it = changes.find(path);
    return it != changes.end() && (it->second.empty() || it->second == hash);
  }
  std::map<std::string, std::string> uploads_;
  std::map<std::string, std::string> deletions_;
};

// Adds a path to the fetch list, in the records' order (sorted later).
void add_to_fetch(Plan& plan, const proto::ProjectFileMetadata& record, bool present) {
  plan.fetch.push_back(record.path());
  plan.sizes.push_back(record.size_bytes());
  plan.absent.push_back(present ? 0 : 1);
}

// Decides what the pull does with one listed store file: keep main's file,
// remove it, record it as up to date, or fetch the store's version.
void plan_record(Plan& plan, const proto::ProjectFileMetadata& record, const TreeFiles& local, MainProbe& probe,
                 const PendingEdits& pending, const fs::path& main_dir, const std::string& project_id) {
  const auto relative = parse_store_path(record.path());
  if (!relative) {
    if (!record.path().starts_with(layout::kNivraDir)) {
      kLog.warn("skipping store file with a path that is not a plain relative path",
                {{"project_id", project_id}, {"path", base::make_valid_utf8(record.path())}});
    }
    return;
  }
  std::string local_hash;
  if (const TreeFiles::File* file = local.find(record.path())) {
    local_hash = to_hex(file->hash);
  } else {
    local_hash = probe.hash(*relative);
  }
  const bool present = !local_hash.empty();
  auto synced_it = plan.synced.find(record.path());
  const bool changed_locally = (synced_it != plan.synced.end() && synced_it->second != local_hash) ||
                               (present && pending.upload(record.path(), local_hash));
  if (!present) {
    if (record.deleted()) {
      plan.synced.erase(record.path());
    } else if (pending.deletion(record.path(), record.sha256())) {
      ++plan.kept_local;
    } else {
      add_to_fetch(plan, record, present);
    }
    return;
  }
  if (record.deleted()) {
    if (changed_locally) {
      ++plan.kept_local;
    } else {
      telemetry::log_dropped(kLog, telemetry::Level::warn, "removing a file the store deleted failed",
                             remove_file_beneath(main_dir, *relative));
      plan.synced.erase(record.path());
      ++plan.deleted_files;
    }
    return;
  }
  if (local_hash == record.sha256()) {
    plan.synced[record.path()] = record.sha256();
    ++plan.skipped_up_to_date;
  } else if (changed_locally) {
    ++plan.kept_local;
  } else {
    add_to_fetch(plan, record, present);
  }
}

// Each path of the fetch list once, ascending, with the size its last
// fetching record gave. A store lists its files in order, so the sort is
// mostly not needed.
void sort_fetch_list(Plan& plan) {
  std::vector<std::string>& fetch = plan.fetch;
  bool ascending = true;
  for (size_t i = 1; i < fetch.size() && ascending; ++i) ascending = fetch[i - 1] < fetch[i];
  if (ascending) return;
  std::vector<size_t> order(fetch.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&fetch](size_t a, size_t b) { return fetch[a] < fetch[b]; });
  std::vector<std::string> sorted;
  std::vector<int64_t> sorted_sizes;
  std::vector<char> sorted_absent;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && fetch[order[k + 1]] == fetch[order[k]]) continue;  // a later record counts
    sorted.push_back(std::move(fetch[order[k]]));
    sorted_sizes.push_back(plan.sizes[order[k]]);
    sorted_absent.push_back(plan.absent[order[k]]);
  }
  fetch = std::move(sorted);
  plan.sizes = std::move(sorted_sizes);
  plan.absent = std::move(sorted_absent);
}

// Takes the files too large for a message off the fetch list.
void set_aside_too_large(Plan& plan) {
  size_t kept = 0;
  for (size_t i = 0; i < plan.fetch.size(); ++i) {
    if (plan.sizes[i] > kLargestStoreFile) {
      plan.too_large.push_back(SkippedStoreFile{plan.fetch[i], plan.sizes[i]});
      continue;
    }
    if (kept != i) {
      plan.fetch[kept] = std::move(plan.fetch[i]);
      plan.sizes[kept] = plan.sizes[i];
      plan.absent[kept] = plan.absent[i];
    }
    ++kept;
  }
  plan.fetch.resize(kept);
  plan.sizes.resize(kept);
  plan.absent.resize(kept);
}

base::Result<Plan> plan_pull(const fs::path& main_dir, const TreeFiles& local,
                             const google::protobuf::RepeatedPtrField<proto::ProjectFileMetadata>& records,
                             const std::string& project_id) {
  TRY_ASSIGN(auto loaded, load_hash_map(store_sync_path(main_dir)));
  Plan plan;
  plan.synced = loaded.value_or(HashMap{});
  const PendingEdits pending = PendingEdits::load(main_dir, project_id);
  MainProbe probe(main_dir);
  for (const auto& record : records) plan_record(plan, record, local, probe, pending, main_dir, project_id);
  sort_fetch_list(plan);
  set_aside_too_large(plan);
  return plan;
}

// The position of `path` in the ascending list, or npos. `hint` is where it
// likely is: answers list their files in the order they were asked for.
size_t index_in(const std::vector<std::string>& sorted, const std::string& path, size_t hint = std::string::npos) {
  if (hint < sorted.size() && sorted[hint] == path) return hint;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), path);
  return it != sorted.end() && *it == path ? static_cast<size_t>(it - sorted.begin()) : std::string::npos;
}

// write_main_file through an open main. `absent`: the plan found no file
// there (under the project lock nothing else writes main), so there is no
// current text to keep and it is not read.
base::Result<void> write_main_file_in(BeneathFiles& main, const fs::path& main_dir, const fs::path& relative,
                                      std::string_view content, bool absent) {
  if (!absent) {
    auto current = main.read(relative);
    if (current && current->has_value() && (*current)->find('\0') == std::string::npos) {
      const std::string& old = **current;
      if (auto kept = write_atomic(layout::blobs_dir(main_dir) / sha256_hex(old), old, Flush::kNo); !kept) return kept;
    }
  }
  if (auto wrote = main.write(relative, content); !wrote) {
    return base::fail(std::move(wrote.error()).context("write main file '" + (main_dir / relative).string() + "'"));
  }
  return {};
}

// What the writes of one phase-2 answer did: the place of each path written
// in the fetch list, with the digest of what was written. Nothing in it is a
// block of its own: the writers' threads hand the loop no allocation per
// file, which under one arena (base/heap.h) would take the allocator's lock
// for each on both sides.
using Written = std::vector<std::pair<size_t, Sha256Digest>>;

// Writes the records of one phase-2 answer that ask for a path of the fetch
// list, in the answer's order, and adds each one written to `written`.
// absent[i]: answer record i names a file the plan found absent and no
// earlier answer wrote.
base::Result<void> write_fetched(const fs::path& main_dir, const std::string& project_id,
                                 const std::vector<std::string>& fetch,
                                 const proto::GetProjectFilesMetadataResponse& answer, const std::vector<char>& absent,
                                 Written& written) {
  std::optional<BeneathFiles> main;
  for (int i = 0; i < answer.files_size(); ++i) {
    const auto& record = answer.files(i);
    const size_t at = record.deleted() ? std::string::npos : index_in(fetch, record.path());
    if (at == std::string::npos) continue;
    const auto relative = parse_store_path(record.path());
    if (!relative) continue;
    if (content_missing_for_nonempty_file(record)) {
      kLog.warn("store returned empty content for non-empty project file; refusing to write placeholder",
                {{"project_id", project_id},
                 {"path", record.path()},
                 {"size_bytes", record.size_bytes()},
                 {"sha256", record.sha256()},
                 {"content_len", record.content().size()}});
      continue;
    }
    const Sha256Digest actual = sha256_digest(record.content());
    if (!record.sha256().empty() && !is_hex_of(actual, record.sha256())) {
      kLog.warn("store content hash mismatch; refusing to write", {{"project_id", project_id},
                                                                   {"path", record.path()},
                                                                   {"expected", record.sha256()},
                                                                   {"actual", to_hex(actual)}});
      continue;
    }
    if (!main) {
      auto opened = BeneathFiles::open(main_dir);
      if (!opened)
        return base::fail(
            std::move(opened.error()).context("write main file '" + (main_dir / *relative).string() + "'"));
      main.emplace(std::move(*opened));
    }
    if (auto wrote =
            write_main_file_in(*main, main_dir, *relative, record.content(), absent[static_cast<size_t>(i)] != 0);
        !wrote) {
      return base::fail(std::move(wrote.error()));
    }
    // The hash of what was written, so that a record without a hash does not
    // make the file look edited locally at the next pull.
    written.emplace_back(at, actual);
  }
  return {};
}

// A finished answer's writes, as its task leaves them for the pipeline.
struct Finished {
  size_t batch;
  base::Result<Written> written;
};

// What the pipeline and the tasks writing its answers share, on the loop.
struct WritesDone {
  std::vector<Finished> finished;
  runtime::Notify changed;
};

// One answer's writes on the pool. It owns what it uses and always reports
// its end, so the writes end well even when the pull that started them is
// gone. The answer and the list of what was written stay in this frame and
// the pool only borrows them, so their blocks are made and freed on the
// loop: made or freed on the pool instead, each would take the allocator's
// lock from the loop (one arena, base/heap.h).
runtime::Task<void> write_answer(std::shared_ptr<WritesDone> done, size_t batch, fs::path main_dir,
                                 std::string project_id, std::shared_ptr<const std::vector<std::string>> fetch,
                                 proto::GetProjectFilesMetadataResponse answer, std::vector<char> absent) {
  Written files;
  files.reserve(static_cast<size_t>(answer.files_size()));
  auto job = [&main_dir, &project_id, &fetch, &answer, &absent, &files] {
    return write_fetched(main_dir, project_id, *fetch, answer, absent, files);
  };
  base::Result<Written> written = base::fail("writing fetched files ended early");
  try {
    base::Result<void> wrote = co_await runtime::on_blocking_pool_borrowing(std::move(job));
    if (wrote) {
      written = std::move(files);
    } else {
      written = base::fail(std::move(wrote.error()));
    }
  } catch (...) {
    if (runtime::is_abort(std::current_exception())) throw;
    written = base::fail("writing fetched files failed");
  }
  done->finished.push_back(Finished{batch, std::move(written)});
  done->changed.notify_one();
}

// Writes may run ahead of the requests by this many answers or this many
// bytes of content held.
constexpr size_t kMaxAnswersAhead = 512;
constexpr uint64_t kMaxBytesAhead = 32u << 20;
// At most this many answers are written at once, each on its own pool thread.
constexpr size_t kMaxAnswersWriting = 8;
// Requests in flight at once: a call's round trip, not the manager's work,
// is most of its time, so several overlap well. Their answers are held
// until taken, so the declared bytes of those in flight are bounded too.
constexpr size_t kMaxRequestsInFlight = 16;
constexpr uint64_t kMaxBytesInFlight = 16u << 20;

// One phase-2 request. It owns its client copy, so it may outlive the pull
// that started it until its abort lands. Boxed, so the join moves the answer
// rather than copying its content.
using BoxedAnswer = std::unique_ptr<base::Result<proto::GetProjectFilesMetadataResponse>>;
runtime::Task<BoxedAnswer> request_batch(manager::WorkspaceManagerClient client,
                                         proto::GetProjectFilesMetadataRequest request) {
  auto answer = co_await client.get_project_files_metadata(std::move(request));
  co_return std::make_unique<base::Result<proto::GetProjectFilesMetadataResponse>>(std::move(answer));
}

// Phase 2: the requests, a few in flight and their answers taken in batch
// order, and the writes of those answers, which run while the next batches
// are fetched. Writing an answer takes longer than fetching one, and answers
// of one directory are written one after the other by the file system, so
// the answers queue (bounded) and each free writer takes the oldest whose
// directory no other writer is in. Results join the synced map as they
// come: every path has one answer, except where an answer names a path an
// earlier one named, and that answer waits until everything before it is
// written. The failure returned is the first in batch order, as one step at
// a time would meet it: after one, the requests still in flight are
// aborted, and no answer after it that is still waiting is written (writes
// already under way end first).
class FetchPipeline {
 public:
  FetchPipeline(fs::path main_dir, std::string project_id, Plan& plan)
      : main_dir_(std::move(main_dir)),
        project_id_(std::move(project_id)),
        plan_(plan),
        fetch_(std::make_shared<const std::vector<std::string>>(std::move(plan.fetch))),
        absent_(std::move(plan.absent)),
        claimed_(fetch_->size(), 0),
        written_(fetch_->size(), 0),
        done_(std::make_shared<WritesDone>()) {}

  const std::vector<std::string>& fetch() const { return *fetch_; }
  bool written(size_t i) const { return written_[i] != 0; }

  FetchPipeline(const FetchPipeline&) = delete;
  FetchPipeline& operator=(const FetchPipeline&) = delete;
  ~FetchPipeline() { abort_requests(); }

  runtime::Task<base::Result<void>> run(manager::WorkspaceManagerClient client) {
    ex_ = co_await asio::this_coro::executor;
    lengths_ = batch_lengths_by_size(plan_.sizes);
    std::optional<base::Error> request_error;
    size_t start = 0;  // the first path of the batch taken next
    for (size_t batch = 0; batch < lengths_.size(); ++batch) {
      request_ahead(client, batch);
      auto answer = co_await next_answer();
      if (!answer) {
        request_error = std::move(answer.error());
        break;
      }
      const size_t n = lengths_[batch];
      start += n;
      if (claims_a_path_named_before(*answer, start - n)) co_await drain();
      if (failed_batch_) break;
      enqueue(batch, start - n, std::move(*answer));
      co_await wait_while_too_far_ahead();
      if (failed_batch_) break;
    }
    abort_requests();
    co_await drain();
    if (failure_) co_return base::fail(std::move(*failure_));
    if (request_error) co_return base::fail(std::move(*request_error));
    co_return base::Result<void>();
  }

 private:
  struct Queued {
    size_t batch;
    size_t start;  // the position of the batch's first path in the fetch list
    proto::GetProjectFilesMetadataResponse answer;
    std::string dir;  // the directory of the answer's first file
    uint64_t bytes;
  };
  struct Running {
    std::string dir;
    uint64_t bytes;
  };

  // Sends the next requests while few enough are in flight and their
  // declared bytes fit, and always the one whose answer is taken next.
  void request_ahead(const manager::WorkspaceManagerClient& client, size_t batch) {
    while (requested_ < lengths_.size() && requested_ < batch + kMaxRequestsInFlight) {
      const size_t n = lengths_[requested_];
      uint64_t bytes = 0;
      for (size_t i = next_path_; i < next_path_ + n; ++i) bytes += declared_bytes(plan_.sizes[i]);
      if (!in_flight_.empty() && in_flight_bytes_ + bytes > kMaxBytesInFlight) return;
      proto::GetProjectFilesMetadataRequest request;
      request.set_project_id(project_id_);
      request.set_include_content(true);
      for (size_t i = next_path_; i < next_path_ + n; ++i) request.add_paths((*fetch_)[i]);
      next_path_ += n;
      ++requested_;
      in_flight_.push_back(runtime::spawn(ex_, request_batch(client, std::move(request))));
      in_flight_sizes_.push_back(bytes);
      in_flight_bytes_ += bytes;
    }
  }

  // The answer of the oldest request in flight.
  runtime::Task<base::Result<proto::GetProjectFilesMetadataResponse>> next_answer() {
    auto joined = co_await in_flight_.front().join();
    in_flight_.pop_front();
    in_flight_bytes_ -= in_flight_sizes_.front();
    in_flight_sizes_.pop_front();
    if (!joined.ok() || !joined.value || !*joined.value) {
      co_return base::fail("get project files metadata (phase 2, with content): the request ended early");
    }
    auto& answer = **joined.value;
    if (!answer)
      co_return base::fail(std::move(answer.error()).context("get project files metadata (phase 2, with content)"));
    co_return std::move(*answer);
  }

  // Takes in finished writes while the answers waiting or being written are
  // too many or hold too many bytes.
  runtime::Task<void> wait_while_too_far_ahead() {
    while (!failed_batch_ && (queued_.size() + running_.size() >= kMaxAnswersAhead || bytes_ahead_ > kMaxBytesAhead)) {
      co_await take_finished();
    }
  }

  // Marks the answer's paths as named; true when an earlier answer named one.
  bool claims_a_path_named_before(const proto::GetProjectFilesMetadataResponse& answer, size_t start) {
    bool clash = false;
    size_t hint = start;
    for (const auto& record : answer.files()) {
      const size_t i = index_in(*fetch_, record.path(), hint++);
      if (i == std::string::npos) continue;
      clash = clash || claimed_[i] != 0;
      claimed_[i] = 1;
    }
    return clash;
  }

  void enqueue(size_t batch, size_t start, proto::GetProjectFilesMetadataResponse answer) {
    uint64_t bytes = 0;
    for (const auto& record : answer.files()) bytes += record.content().size();
    std::string dir;
    if (answer.files_size() > 0) {
      const std::string& first = answer.files(0).path();
      dir = first.substr(0, first.rfind('/') == std::string::npos ? 0 : first.rfind('/'));
    }
    bytes_ahead_ += bytes;
    queued_.push_back(Queued{batch, start, std::move(answer), std::move(dir), bytes});
    start_writers();
  }

  bool dir_taken(const std::string& dir) const {
    for (const auto& [batch, running] : running_) {
      if (running.dir == dir) return true;
    }
    return false;
  }

  // Gives free writers the oldest answers whose directory nobody writes in
  // (any answer when nobody writes at all).
  void start_writers() {
    while (running_.size() < kMaxAnswersWriting) {
      auto pick = queued_.end();
      for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (!dir_taken(it->dir)) {
          pick = it;
          break;
        }
      }
      if (pick == queued_.end()) return;
      Queued q = std::move(*pick);
      queued_.erase(pick);
      std::vector<char> absent(static_cast<size_t>(q.answer.files_size()), 0);
      for (int i = 0; i < q.answer.files_size(); ++i) {
        const size_t k = index_in(*fetch_, q.answer.files(i).path(), q.start + static_cast<size_t>(i));
        absent[static_cast<size_t>(i)] = k != std::string::npos && absent_[k] != 0;
      }
      running_.emplace(q.batch, Running{q.dir, q.bytes});
      runtime::spawn(
          ex_, write_answer(done_, q.batch, main_dir_, project_id_, fetch_, std::move(q.answer), std::move(absent)));
    }
  }

  // Waits for at least one answer's writes to end and takes in every ended one.
  runtime::Task<void> take_finished() {
    while (done_->finished.empty()) co_await done_->changed.wait();
    std::vector<Finished> finished = std::move(done_->finished);
    done_->finished.clear();
    for (Finished& f : finished) {
      auto running = running_.find(f.batch);
      bytes_ahead_ -= running->second.bytes;
      running_.erase(running);
      if (!f.written) {
        if (!failed_batch_ || f.batch < *failed_batch_) {
          failed_batch_ = f.batch;
          failure_ = std::move(f.written.error());
        }
        continue;
      }
      for (const auto& [i, digest] : *f.written) {
        written_[i] = 1;
        absent_[i] = 0;
        plan_.synced.insert_or_assign((*fetch_)[i], to_hex(digest));
      }
    }
    // Answers after a failed one are never written.
    if (failed_batch_) {
      std::erase_if(queued_, [this](const Queued& q) {
        if (q.batch < *failed_batch_) return false;
        bytes_ahead_ -= q.bytes;
        return true;
      });
    }
    start_writers();
  }

  void abort_requests() {
    for (const auto& request : in_flight_) request.abort();
    in_flight_.clear();
    in_flight_sizes_.clear();
    in_flight_bytes_ = 0;
  }

  // Until every queued answer is written (or dropped after a failure).
  runtime::Task<void> drain() {
    while (!running_.empty() || !queued_.empty()) co_await take_finished();
  }

  const fs::path main_dir_;
  const std::string project_id_;
  Plan& plan_;
  std::shared_ptr<const std::vector<std::string>> fetch_;
  std::vector<char> absent_;
  std::vector<char> claimed_;
  std::vector<char> written_;
  std::shared_ptr<WritesDone> done_;
  runtime::Executor ex_;
  std::deque<Queued> queued_;
  std::map<size_t, Running> running_;  // by batch
  uint64_t bytes_ahead_ = 0;
  std::optional<size_t> failed_batch_;
  std::optional<base::Error> failure_;
  std::vector<size_t> lengths_;                             // the number of paths in each batch
  size_t requested_ = 0;                                    // batches whose request has gone out
  size_t next_path_ = 0;                                    // the first path of the batch after the last requested
  std::deque<runtime::JoinHandle<BoxedAnswer>> in_flight_;  // in batch order
  std::deque<uint64_t> in_flight_sizes_;                    // each one's declared bytes
  uint64_t in_flight_bytes_ = 0;
};
}  // namespace

base::Result<void> write_main_file(const fs::path& main_dir, const fs::path& relative, std::string_view content) {
  auto current = read_beneath(main_dir, relative);
  if (current && current->has_value() && (*current)->find('\0') == std::string::npos) {
    const std::string& old = **current;
    if (auto kept = write_atomic(layout::blobs_dir(main_dir) / sha256_hex(old), old, Flush::kNo); !kept) return kept;
  }
  if (auto wrote = write_beneath(main_dir, relative, content); !wrote) {
    return base::fail(std::move(wrote.error()).context("write main file '" + (main_dir / relative).string() + "'"));
  }
  return {};
}

bool content_missing_for_nonempty_file(const proto::ProjectFileMetadata& record) {
  if (!record.content().empty()) return false;
  if (record.size_bytes() > 0) return true;
  if (record.sha256().empty()) return false;
  return record.sha256() != empty_sha256();
}

namespace {

runtime::Task<bool> is_git_checkout(const fs::path& main_dir) {
  auto has_git = [main_dir] {
    struct ::stat st {};
    return ::lstat((main_dir / ".git").c_str(), &st) == 0;
  };
  co_return co_await runtime::on_blocking_pool(std::move(has_git));
}

// Phase 1: every store file, without content.
runtime::Task<base::Result<std::unique_ptr<proto::GetProjectFilesMetadataResponse>>> list_store_files(
    manager::WorkspaceManagerClient& client, const std::string& project_id) {
  proto::GetProjectFilesMetadataRequest listing;
  listing.set_project_id(project_id);
  listing.set_include_content(false);
  CO_TRY_ASSIGN(auto phase1, co_await client.get_project_files_metadata(std::move(listing)),
                "get project files metadata (phase 1, no content)");
  auto listed = std::make_unique<proto::GetProjectFilesMetadataResponse>();
  listed->Swap(&phase1);
  co_return listed;
}

// Main as hashed, against the listing: what to fetch, remove and record. The
// listing is let go of here: for 100,000 files it is tens of MB.
runtime::Task<base::Result<Plan>> plan_against_main(const fs::path& main_dir, const std::string& project_id,
                                                    std::shared_ptr<TreeHashCache> cache,
                                                    std::unique_ptr<proto::GetProjectFilesMetadataResponse> listed) {
  CO_TRY_ASSIGN(auto local, co_await tree_files(main_dir, std::move(cache)));
  auto plan_job = [&main_dir, &local, &listed, &project_id] {
    return plan_pull(main_dir, *local, listed->files(), project_id);
  };
  auto planned = co_await runtime::on_blocking_pool_borrowing(std::move(plan_job));
  listed.reset();
  local.reset();
  // The listing was tens of MB of small blocks that the allocator would keep.
  auto trim = [] { ::malloc_trim(0); };
  co_await runtime::on_blocking_pool(std::move(trim));
  co_return planned;
}

// The fetched paths that were not written, in ascending order.
std::vector<std::string> failed_paths(const FetchPipeline& pipeline) {
  std::vector<std::string> failed;
  for (size_t i = 0; i < pipeline.fetch().size(); ++i) {
    if (!pipeline.written(i)) failed.push_back(pipeline.fetch()[i]);
  }
  return failed;
}

runtime::Task<base::Result<void>> save_synced(const fs::path& main_dir, const HashMap& synced) {
  auto save_job = [&main_dir, &synced] { return save_hash_map(store_sync_path(main_dir), synced); };
  co_return co_await runtime::on_blocking_pool_borrowing(std::move(save_job));
}

base::Result<void> hydrated_or_failed(const std::vector<std::string>& failed) {
  if (failed.empty()) return {};
  std::string joined;
  for (const auto& p : failed) joined += (joined.empty() ? "" : ", ") + p;
  return base::fail("failed to hydrate " + std::to_string(failed.size()) +
                    " project file(s) from store (missing/invalid content): " + joined);
}

}  // namespace

runtime::Task<base::Result<void>> sync_main_from_store(manager::WorkspaceManagerClient client, std::string project_id,
                                                       fs::path main_dir, std::shared_ptr<TreeHashCache> cache,
                                                       ReportSkippedStoreFile report_too_large) {
  if (co_await is_git_checkout(main_dir)) {
    kLog.debug("skipping S3 store pull for git-backed project",
               {{"project_id", project_id}, {"main_dir", main_dir.string()}});
    co_return base::Result<void>();
  }
  kLog.debug("syncing main project directory from metadata store",
             {{"project_id", project_id}, {"main_dir", main_dir.string()}});

  CO_TRY_ASSIGN(auto listed, co_await list_store_files(client, project_id));
  CO_TRY_ASSIGN(Plan plan, co_await plan_against_main(main_dir, project_id, std::move(cache), std::move(listed)));
  if (report_too_large) {
    for (const auto& skipped : plan.too_large) report_too_large(skipped);
  }

  FetchPipeline pipeline(main_dir, project_id, plan);
  CO_TRY(co_await pipeline.run(client));
  const std::vector<std::string> failed = failed_paths(pipeline);
  CO_TRY(co_await save_synced(main_dir, plan.synced));

  kLog.debug("synced main project directory from metadata store",
             {{"project_id", project_id},
              {"synced_files", pipeline.fetch().size() - failed.size()},
              {"deleted_files", plan.deleted_files},
              {"skipped_up_to_date", plan.skipped_up_to_date},
              {"kept_local", plan.kept_local},
              {"failed_missing_content", failed.size()}});
  co_return hydrated_or_failed(failed);
}

}  // namespace project_fs
