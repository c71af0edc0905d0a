#include "project_fs/store_pull.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/utf8.h"
#include "project_fs/hash_map.h"
#include "project_fs/layout.h"
#include "project_fs/pending_changes.h"
#include "project_fs/rooted_files.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::sync"};

// The pull's decisions about one phase-1 record, made on the pool.
struct Plan {
  HashMap synced;
  std::vector<std::string> fetch;  // ascending
  std::map<std::string, int64_t> sizes;
  uint64_t deleted_files = 0;
  uint64_t skipped_up_to_date = 0;
  uint64_t kept_local = 0;
  std::vector<SkippedStoreFile> too_large;  // ascending
};

base::Result<Plan> plan_pull(const fs::path& main_dir, const HashMap& local,
                             const std::vector<proto::ProjectFileMetadata>& records, const std::string& project_id) {
  TRY_ASSIGN(auto loaded, load_hash_map(store_sync_path(main_dir)));
  Plan plan;
  plan.synced = loaded.value_or(HashMap{});
  // Changes main made that the store has not taken yet count as local edits:
  // a pending upload is not overwritten, a pending deletion not fetched back
  // while the store still holds the version deleted.
  auto journal = load_pending_store_changes(main_dir);
  if (!journal) {
    kLog.warn("failed to read pending store changes; pulling without them",
              {{"project_id", project_id}, {"error", journal.error().to_string()}});
    journal = PendingStoreChanges{};
  }
  std::map<std::string, std::string> pending_upload;
  for (const auto& w : journal->writes) {
    if (!w.is_conflict) pending_upload[w.written_path] = w.sha256;
  }
  std::map<std::string, std::string> pending_deletion;
  for (const auto& d : journal->deleted) pending_deletion[d.path] = d.sha256;
  auto is_pending = [](const std::map<std::string, std::string>& pending, const std::string& path,
                       const std::string& hash) {
    auto it = pending.find(path);
    return it != pending.end() && (it->second.empty() || it->second == hash);
  };
  std::set<std::string> fetch;
  for (const auto& record : records) {
    const auto relative = parse_store_path(record.path());
    if (!relative) {
      if (!record.path().starts_with(layout::kNivraDir)) {
        kLog.warn("skipping store file with a path that is not a plain relative path",
                  {{"project_id", project_id}, {"path", base::make_valid_utf8(record.path())}});
      }
      continue;
    }
    std::string local_hash;
    if (auto it = local.find(record.path()); it != local.end()) {
      local_hash = it->second;
    } else if (auto read = read_beneath(main_dir, *relative); read && read->has_value()) {
      local_hash = sha256_hex(**read);
    }
    const bool present = !local_hash.empty();
    auto synced_it = plan.synced.find(record.path());
    const bool changed_locally = (synced_it != plan.synced.end() && synced_it->second != local_hash) ||
                                 (present && is_pending(pending_upload, record.path(), local_hash));
    if (!present) {
      if (record.deleted()) {
        plan.synced.erase(record.path());
      } else if (is_pending(pending_deletion, record.path(), record.sha256())) {
        ++plan.kept_local;
      } else {
        fetch.insert(record.path());
        plan.sizes[record.path()] = record.size_bytes();
      }
      continue;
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
      continue;
    }
    if (local_hash == record.sha256()) {
      plan.synced[record.path()] = record.sha256();
      ++plan.skipped_up_to_date;
    } else if (changed_locally) {
      ++plan.kept_local;
    } else {
      fetch.insert(record.path());
      plan.sizes[record.path()] = record.size_bytes();
    }
  }
  for (const auto& p : fetch) {
    if (plan.sizes[p] > kLargestStoreFile) {
      plan.too_large.push_back(SkippedStoreFile{p, plan.sizes[p]});
      continue;
    }
    plan.fetch.push_back(p);
  }
  return plan;
}

// Writes the records of one phase-2 answer; returns the paths written.
base::Result<std::vector<std::string>> write_fetched(const fs::path& main_dir, const std::string& project_id,
                                                     const std::set<std::string>& wanted,
                                                     const proto::GetProjectFilesMetadataResponse& answer,
                                                     HashMap& synced) {
  std::vector<std::string> written;
  for (const auto& record : answer.files()) {
    if (record.deleted() || !wanted.contains(record.path())) continue;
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
    const std::string actual = sha256_hex(record.content());
    if (!record.sha256().empty() && actual != record.sha256()) {
      kLog.warn("store content hash mismatch; refusing to write",
                {{"project_id", project_id}, {"path", record.path()}, {"expected", record.sha256()}, {"actual", actual}});
      continue;
    }
    if (auto wrote = write_main_file(main_dir, *relative, record.content()); !wrote) {
      return base::fail(std::move(wrote.error()));
    }
    // The hash of what was written, so that a record without a hash does not
    // make the file look edited locally at the next pull.
    synced[record.path()] = actual;
    written.push_back(record.path());
  }
  return written;
}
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

runtime::Task<base::Result<void>> sync_main_from_store(manager::WorkspaceManagerClient client, std::string project_id,
                                                       fs::path main_dir, std::shared_ptr<TreeHashCache> cache,
                                                       ReportSkippedStoreFile report_too_large) {
  auto has_git = [main_dir] {
    struct ::stat st {};
    return ::lstat((main_dir / ".git").c_str(), &st) == 0;
  };
  if (co_await runtime::on_blocking_pool(std::move(has_git))) {
    kLog.debug("skipping S3 store pull for git-backed project", {{"project_id", project_id}, {"main_dir", main_dir.string()}});
    co_return base::Result<void>();
  }
  kLog.debug("syncing main project directory from metadata store",
             {{"project_id", project_id}, {"main_dir", main_dir.string()}});

  proto::GetProjectFilesMetadataRequest listing;
  listing.set_project_id(project_id);
  listing.set_include_content(false);
  CO_TRY_ASSIGN(auto phase1, co_await client.get_project_files_metadata(std::move(listing)), "get project files metadata (phase 1, no content)");

  auto local = co_await hash_tree(main_dir, cache);
  if (!local) co_return base::fail(std::move(local.error()));

  std::vector<proto::ProjectFileMetadata> records(phase1.files().begin(), phase1.files().end());
  auto plan_job = [&main_dir, &local, &records, &project_id] { return plan_pull(main_dir, *local, records, project_id); };
  auto plan = co_await runtime::on_blocking_pool_borrowing(std::move(plan_job));
  if (!plan) co_return base::fail(std::move(plan.error()));
  if (report_too_large) {
    for (const auto& skipped : plan->too_large) report_too_large(skipped);
  }

  std::set<std::string> wanted(plan->fetch.begin(), plan->fetch.end());
  std::set<std::string> written;
  for (const auto& batch : batch_paths_by_size(plan->fetch, plan->sizes)) {
    proto::GetProjectFilesMetadataRequest request;
    request.set_project_id(project_id);
    request.set_include_content(true);
    for (const auto& p : batch) request.add_paths(p);
    auto answer = co_await client.get_project_files_metadata(std::move(request));
    if (!answer) co_return base::fail(std::move(answer.error()).context("get project files metadata (phase 2, with content)"));
    auto write_job = [&main_dir, &project_id, &wanted, &answer, &plan] {
      return write_fetched(main_dir, project_id, wanted, *answer, plan->synced);
    };
    CO_TRY_ASSIGN(auto paths, co_await runtime::on_blocking_pool_borrowing(std::move(write_job)));
    written.insert(paths.begin(), paths.end());
  }

  std::vector<std::string> failed;
  for (const auto& p : plan->fetch) {
    if (!written.contains(p)) failed.push_back(p);
  }
  auto save_job = [&main_dir, &plan] { return save_hash_map(store_sync_path(main_dir), plan->synced); };
  CO_TRY(co_await runtime::on_blocking_pool_borrowing(std::move(save_job)));

  kLog.debug("synced main project directory from metadata store",
             {{"project_id", project_id},
              {"synced_files", written.size()},
              {"deleted_files", plan->deleted_files},
              {"skipped_up_to_date", plan->skipped_up_to_date},
              {"kept_local", plan->kept_local},
              {"failed_missing_content", failed.size()}});
  if (failed.empty()) co_return base::Result<void>();
  std::string joined;
  for (const auto& p : failed) joined += (joined.empty() ? "" : ", ") + p;
  co_return base::fail("failed to hydrate " + std::to_string(failed.size()) +
                       " project file(s) from store (missing/invalid content): " + joined);
}

}  // namespace project_fs
