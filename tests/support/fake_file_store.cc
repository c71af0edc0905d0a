/*
 * Keeps an in-memory table of files per project and lets both the test and the fake manager's RPC
 * handlers work on it. The constructor installs the handlers as defaults; they capture this, so
 * the store has to be alive whenever one of them runs. Direct calls such as put() and the RPC
 * handlers change the same maps under mu_, so a test sees at once what a client stored, and the
 * reverse. Readers return copies, so nothing they hand out needs the lock afterwards.
 */
#include "tests/support/fake_file_store.h"

#include <openssl/evp.h>

#include "proto/workspace_manager.h"

namespace test_support {

namespace {
// Lower-case hex, high half of each byte first: a byte 0x3f becomes "3f". The 32 digest bytes give
// 64 characters, for empty input too.
std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// A deleted record goes out without content even when content is asked for; its hash, size and
// location are sent as stored.
void fill(proto::ProjectFileMetadata& out, const StoredFile& f, bool with_content) {
  out.set_path(f.path);
  out.set_sha256(f.sha256);
  out.set_size_bytes(f.size_bytes);
  out.set_deleted(f.deleted);
  out.set_s3_location(f.s3_location);
  if (with_content && !f.deleted) out.set_content(f.content);
}
}  // namespace

FakeFileStore::FakeFileStore(FakeWorkspaceManager& manager) {
  manager.set_default("GetProjectFilesMetadata",
                      Reply::handler<proto::GetProjectFilesMetadataRequest>(
                          [this](const proto::GetProjectFilesMetadataRequest& request, const Metadata&) {
                            std::lock_guard lock(mu_);
                            proto::GetProjectFilesMetadataResponse response;
                            // Indexing creates an unknown project as an empty one, so asking for
                            // it gives an empty list and not an error.
                            const auto& files = projects_[request.project_id()];
                            if (request.paths().empty()) {
                              for (const auto& [path, f] : files)
                                fill(*response.add_files(), f, request.include_content());
                            } else {
                              for (const auto& path : request.paths()) {
                                // A path the project lacks is left out without an error, so the
                                // answer can be shorter than the question. A path asked for twice
                                // is answered twice.
                                if (auto it = files.find(path); it != files.end()) {
                                  fill(*response.add_files(), it->second, request.include_content());
                                }
                              }
                            }
                            return Reply::message(response);
                          }));
  manager.set_default(
      "UpsertProjectFilesMetadata",
      Reply::handler<proto::UpsertProjectFilesMetadataRequest>(
          [this](const proto::UpsertProjectFilesMetadataRequest& request, const Metadata&) {
            std::lock_guard lock(mu_);
            for (const auto& f : request.files()) {
              // Recorded before the conflict check, so uploads() shows conflict uploads as well,
              // with the location the client sent.
              uploads_.push_back(StoredUpload{request.project_id(), f.path(), f.sha256(), f.size_bytes(), f.content(),
                                              f.is_conflict(), f.s3_location()});
              if (f.is_conflict()) continue;
              StoredFile& live = projects_[request.project_id()][f.path()];
              live =
                  StoredFile{f.path(),
                             f.sha256(),
                             f.size_bytes(),
                             f.content(),
                             false,
                             "s3://store/" + request.project_id() + "/" + f.path() + "@v" + std::to_string(++version_)};
            }
            proto::UpsertProjectFilesMetadataResponse response;
            response.set_ok(true);
            return Reply::message(response);
          }));
  manager.set_default("MarkProjectFilesDeleted",
                      Reply::handler<proto::MarkProjectFilesDeletedRequest>(
                          [this](const proto::MarkProjectFilesDeletedRequest& request, const Metadata&) {
                            std::lock_guard lock(mu_);
                            std::vector<std::string> paths(request.paths().begin(), request.paths().end());
                            for (const auto& p : paths) {
                              auto& files = projects_[request.project_id()];
                              if (auto it = files.find(p); it != files.end()) {
                                // Only a known path is marked, and it keeps its hash, size and
                                // location. An unknown one changes no record but still appears in
                                // deletions().
                                it->second.deleted = true;
                                it->second.content.clear();
                              }
                            }
                            deletions_.push_back(std::move(paths));
                            proto::MarkProjectFilesDeletedResponse response;
                            response.set_ok(true);
                            return Reply::message(response);
                          }));
}

// Overwrites any earlier record of the path, deleted or not, and takes the next version number. In
// a new store, putting "hello" gives size 5 and a location ending in "@v1".
void FakeFileStore::put(const std::string& project_id, const std::string& path, const std::string& content) {
  std::lock_guard lock(mu_);
  projects_[project_id][path] = StoredFile{path,
                                           sha256_of(content),
                                           static_cast<int64_t>(content.size()),
                                           content,
                                           false,
                                           "s3://store/" + project_id + "/" + path + "@v" + std::to_string(++version_)};
}

// Nothing is computed and version_ stays as it is. The path is read as the map key before the
// assignment moves the record away.
void FakeFileStore::put_record(const std::string& project_id, StoredFile record) {
  std::lock_guard lock(mu_);
  projects_[project_id][record.path] = std::move(record);
}

// Unlike the RPC, this creates a record for an unknown path: deleted, with no hash and size 0. It
// adds nothing to deletions().
void FakeFileStore::mark_deleted(const std::string& project_id, const std::string& path) {
  std::lock_guard lock(mu_);
  auto& f = projects_[project_id][path];
  f.path = path;
  f.deleted = true;
  f.content.clear();
}

// A deleted file is still returned, with its deleted flag set; nullopt means that no record exists
// for the path.
std::optional<StoredFile> FakeFileStore::file(const std::string& project_id, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto p = projects_.find(project_id);
  if (p == projects_.end()) return std::nullopt;
  auto f = p->second.find(path);
  if (f == p->second.end()) return std::nullopt;
  return f->second;
}

std::map<std::string, std::string> FakeFileStore::live_contents(const std::string& project_id) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  if (auto p = projects_.find(project_id); p != projects_.end()) {
    for (const auto& [path, f] : p->second) {
      if (!f.deleted) out[path] = f.content;
    }
  }
  return out;
}

std::vector<StoredUpload> FakeFileStore::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::vector<std::vector<std::string>> FakeFileStore::deletions() const {
  std::lock_guard lock(mu_);
  return deletions_;
}

}  // namespace test_support
