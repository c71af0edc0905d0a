#include "project_fs/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/file.h"
#include "base/json.h"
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

base::Result<ReadForUpload> read_for_upload(const fs::path& file) {
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) return base::fail(os_error("stat", errno).context("stat '" + file.string() + "' for upload"));
  ReadForUpload out;
  out.size = st.st_size;
  if (st.st_size > kLargestStoreFile) {
    out.skipped = true;
    return out;
  }
  auto bytes = base::read_file(file);
  if (!bytes) return base::fail(std::move(bytes.error()).context("read '" + file.string() + "' for upload"));
  out.bytes = std::move(*bytes);
  return out;
}
}  // namespace

runtime::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> upsert_project_files_in_batches(
    manager::WorkspaceManagerClient client, std::string project_id, std::vector<PendingUpsert> pending) {
  std::vector<std::pair<std::string, std::string>> uploaded;
  proto::UpsertProjectFilesMetadataRequest batch;
  uint64_t total = 0;
  auto send = [&client, &project_id](proto::UpsertProjectFilesMetadataRequest request) -> runtime::Task<base::Result<void>> {
    request.set_project_id(project_id);
    auto sent = co_await client.upsert_project_files_metadata(std::move(request));
    if (!sent) co_return base::fail(std::move(sent.error()).context("upsert project files metadata batch"));
    co_return base::Result<void>();
  };
  for (auto& entry : pending) {
    const fs::path file = entry.file;
    auto read_job = [file] { return read_for_upload(file); };
    auto read = co_await runtime::on_blocking_pool(std::move(read_job));
    if (!read) co_return base::fail(std::move(read.error()));
    if (read->skipped) {
      kLog.warn("file too large to sync to the project store; skipped",
                {{"path", entry.path}, {"size", read->size}, {"max", kLargestStoreFile}});
      continue;
    }
    const uint64_t n = read->bytes.size();
    proto::ProjectFileMetadata meta;
    meta.set_path(entry.path);
    meta.set_sha256(sha256_hex(read->bytes));
    meta.set_size_bytes(static_cast<int64_t>(n));
    meta.set_is_conflict(entry.is_conflict);
    meta.set_deleted(false);
    meta.set_s3_location(entry.s3_location);
    uploaded.emplace_back(entry.is_conflict ? entry.written_path : entry.path, meta.sha256());
    *meta.mutable_content() = std::move(read->bytes);
    const uint64_t with = total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
    if (batch.files_size() > 0 && (static_cast<size_t>(batch.files_size()) >= kMaxPathsPerBatch || with > kMaxBatchBytes)) {
      auto sent = co_await send(std::move(batch));
      if (!sent) co_return base::fail(std::move(sent.error()));
      batch = proto::UpsertProjectFilesMetadataRequest();
      total = 0;
    }
    *batch.add_files() = std::move(meta);
    total = total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
  }
  if (batch.files_size() > 0) {
    auto sent = co_await send(std::move(batch));
    if (!sent) co_return base::fail(std::move(sent.error()));
  }
  co_return uploaded;
}

fs::path pending_store_changes_path(const fs::path& main_dir) {
  return main_dir / ".nivra" / "pending_store_changes.json";
}

base::Result<PendingStoreChanges> load_pending_store_changes(const fs::path& main_dir) {
  const fs::path path = pending_store_changes_path(main_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return PendingStoreChanges{};
  auto text = base::read_file(path);
  if (!text) return base::fail(std::move(text.error()).context("read '" + path.string() + "'"));
  auto json = base::parse_strict(*text);
  if (!json || !json->is_object()) return base::fail(base::Error("not a JSON object").context("parse '" + path.string() + "'"));
  PendingStoreChanges out;
  if (const auto* writes = base::get_array(*json, "writes")) {
    for (const auto& w : *writes) {
      auto path_text = base::get_string(w, "path");
      auto written = base::get_string(w, "written_path");
      auto conflict = base::get_bool(w, "is_conflict");
      if (!path_text || !written || !conflict) return base::fail(base::Error("bad write entry").context("parse '" + path.string() + "'"));
      out.writes.push_back(HashMergeWrite{*path_text, *written, *conflict});
    }
  }
  if (const auto* deleted = base::get_array(*json, "deleted")) {
    for (const auto& d : *deleted) {
      if (!d.is_string()) return base::fail(base::Error("bad deleted entry").context("parse '" + path.string() + "'"));
      out.deleted.push_back(d.get<std::string>());
    }
  }
  return out;
}

base::Result<void> save_pending_store_changes(const fs::path& main_dir, const PendingStoreChanges& changes) {
  const fs::path path = pending_store_changes_path(main_dir);
  if (changes.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return base::fail("remove '" + path.string() + "': " + ec.message());
    return {};
  }
  base::Json json = base::Json::object();
  json["writes"] = base::Json::array();
  for (const auto& w : changes.writes) {
    json["writes"].push_back(base::Json{{"path", w.path}, {"written_path", w.written_path}, {"is_conflict", w.is_conflict}});
  }
  json["deleted"] = changes.deleted;
  return write_atomic(path, base::to_compact(json));
}

PendingStoreChanges fold_pending(PendingStoreChanges earlier, const HashMergeResult& merge) {
  for (const auto& w : merge.writes) {
    if (!w.is_conflict) {
      std::erase_if(earlier.writes, [&](const HashMergeWrite& e) { return !e.is_conflict && e.path == w.path; });
      std::erase(earlier.deleted, w.path);
    }
    earlier.writes.push_back(w);
  }
  for (const auto& d : merge.deleted) {
    std::erase_if(earlier.writes, [&](const HashMergeWrite& e) { return !e.is_conflict && e.path == d; });
    if (std::find(earlier.deleted.begin(), earlier.deleted.end(), d) == earlier.deleted.end()) earlier.deleted.push_back(d);
  }
  return earlier;
}

}  // namespace project_fs
