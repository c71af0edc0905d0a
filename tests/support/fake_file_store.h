// FakeFileStore: a stateful project file store behind a FakeWorkspaceManager,
// so that a test reads back what a pull fetched and what a finalisation
// stored. It serves GetProjectFilesMetadata (every file, deleted ones
// included, or the asked paths in request order; contents when asked),
// UpsertProjectFilesMetadata (a live version per path, conflict uploads kept
// apart) and MarkProjectFilesDeleted, as the manager's defaults; a reply
// pushed on the manager still comes first, so failures stay scriptable.
//
//   FakeWorkspaceManager manager;
//   FakeFileStore store(manager);
//   store.put("p1", "src/a.txt", "hello");
//   ... finalise ...
//   store.file("p1", "src/a.txt")->content;
//
// Safe from any thread (the handlers run on gRPC's threads).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_workspace_manager.h"

namespace test_support {

struct StoredFile {
  std::string path;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string content;
  bool deleted = false;
  std::string s3_location;
};

struct StoredUpload {
  std::string project_id;
  std::string path;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string content;
  bool is_conflict = false;
  std::string s3_location;  // as the upload sent it
};

class FakeFileStore {
 public:
  explicit FakeFileStore(FakeWorkspaceManager& manager);

  // A live file with the content's SHA-256 and size.
  void put(const std::string& project_id, const std::string& path, const std::string& content);
  // A record as given (to script odd answers: a wrong hash, no content).
  void put_record(const std::string& project_id, StoredFile record);
  void mark_deleted(const std::string& project_id, const std::string& path);

  std::optional<StoredFile> file(const std::string& project_id, const std::string& path) const;
  // Every live (not deleted) path of the project with its content.
  std::map<std::string, std::string> live_contents(const std::string& project_id) const;
  std::vector<StoredUpload> uploads() const;
  // Paths of every MarkProjectFilesDeleted request, request by request.
  std::vector<std::vector<std::string>> deletions() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, StoredFile>> projects_;
  std::vector<StoredUpload> uploads_;
  std::vector<std::vector<std::string>> deletions_;
  uint64_t version_ = 0;
};

}  // namespace test_support
