// Hash maps, the common currency of the project filesystem: relative path
// ("/"-separated, never leading "/") to the lower-case hex SHA-256 of the
// file's bytes. Also their stored form (compact JSON objects under main's
// .nivra), the atomic write every state file goes through, the store sync
// record, path checks shared by walks and pulls, and request batching.
//
// Blocking functions; call them on the blocking pool from async code. Safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/write_file.h"

namespace project_fs {

using HashMap = std::map<std::string, std::string>;

// Looks keys up in a hash map in ascending order, in one pass over it
// instead of a search from the root for each key: joins of two maps of
// 100,000 paths stay linear.
class SortedLookup {
 public:
  explicit SortedLookup(const HashMap& map) : it_(map.begin()), end_(map.end()) {}
  // The value at `key`, nullptr when there is none. Each key must be greater
  // than or equal to the one before.
  const std::string* find(std::string_view key) {
    while (it_ != end_ && it_->first < key) ++it_;
    return it_ != end_ && it_->first == key ? &it_->second : nullptr;
  }

 private:
  HashMap::const_iterator it_;
  HashMap::const_iterator end_;
};

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// The digest of no bytes.
const std::string& empty_sha256();

// A SHA-256 digest as its 32 bytes.
using Sha256Digest = std::array<unsigned char, 32>;
// Its lower-case hex form.
std::string to_hex(const Sha256Digest& digest);
// The SHA-256 digest of `bytes`.
Sha256Digest sha256_digest(std::string_view bytes);
// Whether `hex` is that form of `digest` (compared without making it).
bool is_hex_of(const Sha256Digest& digest, std::string_view hex);

// Incremental SHA-256 (OpenSSL), for files read in pieces.
// SHA-256 with the algorithm fetched once and a context kept from file to
// file: OpenSSL 3 looks the algorithm up behind a shared lock on every
// implicit use, and threads hashing many small files queue on that lock.
// One per thread.
class FileDigest {
 public:
  FileDigest();
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  void begin();
  void update(const char* data, size_t size);
  Sha256Digest finish();

 private:
  void* ctx_;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Each finishes; the object is spent afterwards.
  std::string hex();
  Sha256Digest digest();

 private:
  void* ctx_;
};

// Some non-empty component begins with "." and is not exactly ".nivra".
bool is_hidden_path(std::string_view relative);

// Whether a file name can be part of a hash map key: valid UTF-8 and free of
// "\" (which would read as a separator elsewhere and alias another path).
bool is_portable_name(std::string_view name);

// A store path made of normal components only: not empty, not absolute, no
// "." or ".." or empty component, no "\" or NUL, no ".git" or temporary
// sibling name anywhere and no hidden first component (so never .nivra).
// nullopt when refused.
std::optional<std::filesystem::path> parse_store_path(std::string_view path);

// <main>/.nivra/session_bases/<session_id>.json
std::filesystem::path session_base_path(const std::filesystem::path& main_dir, std::string_view session_id);
// <main>/.nivra/store_sync.json
std::filesystem::path store_sync_path(const std::filesystem::path& main_dir);

// Creates the parent directory of `path` with its missing ancestors.
base::Result<void> ensure_parent_dir(const std::filesystem::path& path);

// The temporary sibling a write of `name` goes through before its rename
// (base::bounded_temporary_sibling_name, unique per write so that two
// writers never share one, cut short where the whole would not fit in one
// directory entry).
std::string temporary_name_for(std::string_view name);

// Writes `bytes` as `path` through base::write_file_at (creating missing
// parent directories first); the temporary file is removed when a step
// fails. With `flush` the bytes reach the disk before the rename.
enum class Flush { kNo, kYes };
base::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, Flush flush);

// A failed base::write_file_at in `dir` as this library words it: "write temp
// '<temporary>'" or "rename temp to '<target>'" around the system's error.
base::Error write_error(const base::WriteAtFailure& failure, const std::filesystem::path& dir,
                        const std::filesystem::path& target);

// nullopt when the file does not exist; errors "read '{}'" / "parse '{}'".
base::Result<std::optional<HashMap>> load_hash_map(const std::filesystem::path& path);
base::Result<void> save_hash_map(const std::filesystem::path& path, const HashMap& map);

// A hash map written in its stored form as it is made, for maps too large
// to hold twice: a base map of 100,000 files is some 22 MB as a HashMap and
// 10 MB as this text. Keys come in ascending order, each once; the text is
// the bytes save_hash_map writes for the same pairs.
class HashMapText {
 public:
  void add(std::string_view key, std::string_view value);
  size_t size() const { return size_; }
  // The finished text; the object is spent afterwards.
  std::string take();

 private:
  std::string text_ = "{";
  size_t size_ = 0;
};
// Writes a finished HashMapText as save_hash_map writes its map.
base::Result<void> save_hash_map_text(const std::filesystem::path& path, std::string_view text);

// Sets the given pairs and drops the deleted paths in main's store sync
// record. Never fails: a failure is logged as a warning and the record is
// left as it was.
void record_store_sync(const std::filesystem::path& main_dir,
                       const std::vector<std::pair<std::string, std::string>>& stored,
                       const std::vector<std::string>& deleted);

inline constexpr size_t kMaxPathsPerBatch = 50;
inline constexpr uint64_t kMaxBatchBytes = 4u << 20;

// Cuts paths (in order) into batches of at most 50 paths and 4 MiB of
// declared size; a single larger file travels alone. Missing or negative
// sizes count as 0.
std::vector<std::vector<std::string>> batch_paths_by_size(const std::vector<std::string>& paths,
                                                          const std::map<std::string, int64_t>& sizes);
// The same cut of paths whose declared sizes are `sizes`, in order, as the
// number of paths in each batch.
std::vector<size_t> batch_lengths_by_size(const std::vector<int64_t>& sizes);
// The bytes a declared size counts for in a batch: a negative size is 0.
uint64_t declared_bytes(int64_t size);

// A positioned error from errno: "<what>: <strerror> (os error N)".
base::Error os_error(std::string what, int err);

}  // namespace project_fs
