#include "project_fs/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "base/beneath.h"
#include "project_fs/hash_map.h"
#include "project_fs/store_pull.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::finalize"};

struct ReadForUpload {
  bool skipped = false;
  int64_t size = 0;
  std::string bytes;
};

base::Result<ReadForUpload> read_for_upload(const fs::path& main_dir, const std::string& relative) {
  const fs::path file = main_dir / relative;
  auto main = base::BeneathRoot::open(main_dir);
  if (!main)
    return base::fail(os_error("stat", main.error().value()).context("stat '" + file.string() + "' for upload"));
  auto fd = main->open_at(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::fail(os_error("stat", fd.error().value()).context("stat '" + file.string() + "' for upload"));
  struct ::stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return base::fail(os_error("stat", errno).context("stat '" + file.string() + "' for upload"));
  if (!S_ISREG(st.st_mode))
    return base::fail(base::Error("not a regular file").context("stat '" + file.string() + "' for upload"));
  ReadForUpload out;
  out.size = st.st_size;
  if (st.st_size > kLargestStoreFile) {
    out.skipped = true;
    return out;
  }
  auto bytes = base::read_all(fd->get());
  if (!bytes)
    return base::fail(os_error("read", bytes.error().value()).context("read '" + file.string() + "' for upload"));
  out.bytes = std::move(*bytes);
  return out;
}
}  // namespace

runtime::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> upsert_project_files_in_batches(
    manager::WorkspaceManagerClient client, std::string project_id, fs::path main_dir,
    std::vector<PendingUpsert> pending) {
  std::vector<std::pair<std::string, std::string>> uploaded;
  proto::UpsertProjectFilesMetadataRequest batch;
  uint64_t total = 0;
  auto send = [&client,
               &project_id](proto::UpsertProjectFilesMetadataRequest request) -> runtime::Task<base::Result<void>> {
    request.set_project_id(project_id);
    CO_TRY(co_await client.upsert_project_files_metadata(std::move(request)), "upsert project files metadata batch");
    co_return base::Result<void>();
  };
  for (auto& entry : pending) {
    auto read_job = [&main_dir, &entry] { return read_for_upload(main_dir, entry.written_path); };
    CO_TRY_ASSIGN(auto read, co_await runtime::on_blocking_pool_borrowing(std::move(read_job)));
    if (read.skipped) {
      kLog.warn("file too large to sync to the project store; skipped",
                {{"path", entry.path}, {"size", read.size}, {"max", kLargestStoreFile}});
      continue;
    }
    const uint64_t n = read.bytes.size();
    proto::ProjectFileMetadata meta;
    meta.set_path(entry.path);
    meta.set_sha256(sha256_hex(read.bytes));
    meta.set_size_bytes(static_cast<int64_t>(n));
    meta.set_is_conflict(entry.is_conflict);
    meta.set_deleted(false);
    meta.set_s3_location(entry.s3_location);
    uploaded.emplace_back(entry.is_conflict ? entry.written_path : entry.path, meta.sha256());
    *meta.mutable_content() = std::move(read.bytes);
    const uint64_t with =
        total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
    if (batch.files_size() > 0 &&
        (static_cast<size_t>(batch.files_size()) >= kMaxPathsPerBatch || with > kMaxBatchBytes)) {
      CO_TRY(co_await send(std::move(batch)));
      batch = proto::UpsertProjectFilesMetadataRequest();
      total = 0;
    }
    *batch.add_files() = std::move(meta);
    total = total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
  }
  if (batch.files_size() > 0) {
    CO_TRY(co_await send(std::move(batch)));
  }
  co_return uploaded;
}

runtime::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> upload_pending_writes(
    manager::WorkspaceManagerClient client, std::string project_id, std::string session_id, fs::path main_dir,
    const std::vector<PendingWrite>& writes) {
  std::map<std::string, std::string> live;
  proto::GetProjectFilesMetadataRequest lookup;
  lookup.set_project_id(project_id);
  lookup.set_include_content(false);
  for (const auto& w : writes) {
    if (!w.is_conflict) lookup.add_paths(w.path);
  }
  if (lookup.paths_size() > 0) {
    CO_TRY_ASSIGN(auto found, co_await client.get_project_files_metadata(std::move(lookup)),
                  "get project files metadata for finalize");
    for (const auto& f : found.files()) {
      if (f.deleted()) {
        live.erase(f.path());
      } else {
        live[f.path()] = f.s3_location();
      }
    }
  }
  std::vector<PendingUpsert> uploads;
  uploads.reserve(writes.size());
  for (const auto& w : writes) {
    PendingUpsert u;
    u.path = w.path;
    u.written_path = w.written_path;
    u.is_conflict = w.is_conflict;
    if (!w.is_conflict) {
      if (auto it = live.find(w.path); it != live.end()) u.s3_location = it->second;
    }
    uploads.push_back(std::move(u));
  }
  kLog.debug("upserting changed project files (batched; versioned on workspace_manager)",
             {{"project_id", project_id}, {"session_id", session_id}, {"upsert_count", uploads.size()}});
  auto uploaded =
      co_await upsert_project_files_in_batches(std::move(client), project_id, std::move(main_dir), std::move(uploads));
  if (!uploaded) co_return base::fail(std::move(uploaded.error()).context("upsert project file metadata"));
  co_return std::move(*uploaded);
}

}  // namespace project_fs
