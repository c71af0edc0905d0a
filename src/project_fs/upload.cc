#include "project_fs/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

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
  if (!main) return base::fail(os_error("stat", main.error().value()).context("stat '" + file.string() + "' for upload"));
  auto fd = main->open_at(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::fail(os_error("stat", fd.error().value()).context("stat '" + file.string() + "' for upload"));
  struct ::stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::fail(os_error("stat", errno).context("stat '" + file.string() + "' for upload"));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("not a regular file").context("stat '" + file.string() + "' for upload"));
  ReadForUpload out;
  out.size = st.st_size;
  if (st.st_size > kLargestStoreFile) {
    out.skipped = true;
    return out;
  }
  auto bytes = base::read_all(fd->get());
  if (!bytes) return base::fail(os_error("read", bytes.error().value()).context("read '" + file.string() + "' for upload"));
  out.bytes = std::move(*bytes);
  return out;
}
}  // namespace

runtime::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> upsert_project_files_in_batches(
    manager::WorkspaceManagerClient client, std::string project_id, fs::path main_dir, std::vector<PendingUpsert> pending) {
  std::vector<std::pair<std::string, std::string>> uploaded;
  proto::UpsertProjectFilesMetadataRequest batch;
  uint64_t total = 0;
  auto send = [&client, &project_id](proto::UpsertProjectFilesMetadataRequest request) -> runtime::Task<base::Result<void>> {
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
    const uint64_t with = total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
    if (batch.files_size() > 0 && (static_cast<size_t>(batch.files_size()) >= kMaxPathsPerBatch || with > kMaxBatchBytes)) {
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

}  // namespace project_fs
