/*
 * Turns file bytes into SHA-256 digests and keeps maps of path to digest as JSON files. Digests
 * come from OpenSSL contexts that share one fetched algorithm, either reused through FileDigest or
 * spent after one use through Sha256. Maps are read whole by load_hash_map, and both save
 * functions end in write_atomic, which hands the bytes to a temporary file and a rename in the
 * target's directory. record_store_sync joins the two as load, change and save. The path checks
 * and the batching are pure functions that touch no file.
 */
#include "project_fs/hash_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "project_fs/layout.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::sync"};

// SHA-256 fetched once: OpenSSL 3 looks an implicit algorithm up again, with
// allocations and behind a shared lock, each time a context starts.
const EVP_MD* sha256_md() {
  // A local static is initialised once even when several threads arrive together. The fetched
  // algorithm is never freed, as contexts may use it until the process ends.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    // A failed fetch falls back to the built-in handle, so the result is not null.
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

std::string to_hex(const unsigned char* digest, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned int i = 0; i < n; ++i) {
    // High four bits first: the byte 0x3a becomes '3' and then 'a'.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

FileDigest::FileDigest() : ctx_(EVP_MD_CTX_new()) {}
FileDigest::~FileDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
// Resets the context, so one object can hash file after file. Each round is begin, any number of
// updates, then finish.
void FileDigest::begin() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr); }
void FileDigest::update(const char* data, size_t size) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size); }
Sha256Digest FileDigest::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  return out;
}

// Takes the error number as an argument because a later call, such as close, may overwrite errno
// before the message is built.
base::Error os_error(std::string what, int err) {
  return base::Error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

// Started here and nowhere else: there is no begin as in FileDigest, which is why one object
// serves for one hash.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex() {
  // The buffer has room for the longest digest OpenSSL makes; n receives the real length, 32 here,
  // which gives 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &n);
  return to_hex(digest, n);
}

Sha256Digest Sha256::digest() {
  Sha256Digest out{};
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), nullptr);
  return out;
}

std::string to_hex(const Sha256Digest& digest) {
  return to_hex(digest.data(), static_cast<unsigned int>(digest.size()));
}

bool is_hex_of(const Sha256Digest& digest, std::string_view hex) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Checked first so that the indexes below stay inside hex. The digit table is lower case, so the
  // same digest in upper case does not match.
  if (hex.size() != digest.size() * 2) return false;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (hex[2 * i] != kDigits[digest[i] >> 4] || hex[2 * i + 1] != kDigits[digest[i] & 0xF]) return false;
  }
  return true;
}

Sha256Digest sha256_digest(std::string_view bytes) {
  // One context per thread, kept from call to call: the pull hashes each
  // file it writes, on every thread that writes, and a fresh context is an
  // allocation and a free each time.
  thread_local FileDigest digest;
  // The thread's context still holds the state of the previous call until this resets it.
  digest.begin();
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_digest(bytes)); }

const std::string& empty_sha256() {
  static const std::string kEmpty = sha256_hex("");
  return kEmpty;
}

bool is_hidden_path(std::string_view relative) {
  size_t start = 0;
  // With <= the empty part after a trailing "/" is visited too; it is skipped below as empty.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    // "a/.cache/b" is hidden and "a/.nivra/b" is not, but ".nivra/.tmp" is hidden again through
    // its second part.
    if (!part.empty() && part.front() == '.' && part != layout::kNivraDir) return true;
    start = end + 1;
  }
  return false;
}

bool is_portable_name(std::string_view name) {
  return name.find('\\') == std::string_view::npos && base::is_valid_utf8(name);
}

std::optional<fs::path> parse_store_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  // A NUL would end the path early once it reaches a system call as a C string, so the file opened
  // would not be the one checked.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (!base::is_valid_utf8(path)) return std::nullopt;
  fs::path out;
  size_t start = 0;
  bool first = true;
  // Here <= matters: for "a/" the loop runs once more, sees an empty part and refuses the path.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part == ".git") return std::nullopt;
    // A write cut short somewhere else is never anyone's project file.
    if (base::is_temporary_sibling(part)) return std::nullopt;
    // Only the first part is held to this: ".env" is refused while "src/.env" passes.
    if (first && part.front() == '.') return std::nullopt;
    out /= std::string(part);
    first = false;
    start = end + 1;
  }
  return out;
}

fs::path session_base_path(const fs::path& main_dir, std::string_view session_id) {
  return layout::session_bases_dir(main_dir) / (std::string(session_id) + ".json");
}

fs::path store_sync_path(const fs::path& main_dir) { return layout::in_nivra(main_dir, layout::kStoreSync); }

base::Result<void> ensure_parent_dir(const fs::path& path) {
  // A bare file name has no parent to create; write_atomic then works in the current directory.
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail("create dir '" + path.parent_path().string() + "': " + ec.message());
  return {};
}

std::string temporary_name_for(std::string_view name) { return base::bounded_temporary_sibling_name(name); }

base::Error write_error(const base::WriteAtFailure& failure, const fs::path& dir, const fs::path& target) {
  using Step = base::WriteAtFailure::Step;
  const int err = failure.error.value();
  // A failed rename names the target; the steps before it concern only the temporary file, so
  // their message names that one.
  if (failure.step == Step::kRename) return os_error("rename", err).context("rename temp to '" + target.string() + "'");
  const char* what = failure.step == Step::kCreate  ? "open"
                     : failure.step == Step::kWrite ? "write"
                     : failure.step == Step::kMode  ? "chmod"
                     : failure.step == Step::kSync  ? "fsync"
                                                    : "close";
  return os_error(what, err).context("write temp '" + (dir / failure.temporary).string() + "'");
}

base::Result<void> write_atomic(const fs::path& path, std::string_view bytes, Flush flush) {
  if (auto made = ensure_parent_dir(path); !made) return made;
  // A path such as "dir/" has no last component to write to. This runs after the parent step, so
  // the directories may have been made by then.
  if (!path.has_filename()) return base::fail("no file name in '" + path.string() + "'");
  const fs::path dir = path.parent_path();
  // The write works relative to this descriptor, so the temporary file and the target lie in the
  // same directory, as an atomic rename needs.
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return base::fail(os_error("open", errno).context("open dir '" + dir.string() + "'"));
  auto wrote =
      base::write_file_at(dir_fd, path.filename().string(), bytes, base::WriteAt{.sync = flush == Flush::kYes});
  ::close(dir_fd);
  if (!wrote) return base::fail(write_error(wrote.error(), dir, path));
  return {};
}

base::Result<std::optional<HashMap>> load_hash_map(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal answer, kept apart from an empty map; any other failure to open
    // is an error.
    if (errno == ENOENT) return std::optional<HashMap>();
    return base::fail(os_error("open", errno).context("read '" + path.string() + "'"));
  }
  std::string text;
  // Room for the whole file and the reader's padding, so that neither the
  // reads nor the parse copy it again.
  if (struct ::stat st{}; ::fstat(fd, &st) == 0 && st.st_size > 0) {
    // The size is only a hint for the allocation. The loop below reads until the end of the file,
    // so one that grew or reports 0 is still read whole.
    text.reserve(static_cast<size_t>(st.st_size) + base::kStringObjectPadding);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any bytes came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return base::fail(os_error("read", err).context("read '" + path.string() + "'"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  TRY_ASSIGN(auto map, base::parse_string_object(text), "parse '" + path.string() + "'");
  return std::optional<HashMap>(std::move(map));
}

base::Result<void> save_hash_map(const fs::path& path, const HashMap& map) {
  // No fsync: the rename alone keeps readers (and a killed process) from a
  // half-written map, and a finalisation writes several of them.
  return write_atomic(path, base::compact_string_object(map), Flush::kNo);
}

// Order and uniqueness of keys are left to the caller and not checked. Adding a=1 and b=2 and then
// taking the text gives {"a":"1","b":"2"}.
void HashMapText::add(std::string_view key, std::string_view value) {
  // As base::compact_string_object writes each pair.
  if (size_ > 0) text_.push_back(',');
  base::append_compact_string(text_, key);
  text_.push_back(':');
  base::append_compact_string(text_, value);
  ++size_;
}

std::string HashMapText::take() {
  // The opening brace is there from construction, so taking the text with no pair added gives
  // "{}".
  text_.push_back('}');
  return std::move(text_);
}

base::Result<void> save_hash_map_text(const fs::path& path, std::string_view text) {
  return write_atomic(path, text, Flush::kNo);
}

void record_store_sync(const fs::path& main_dir, const std::vector<std::pair<std::string, std::string>>& stored,
                       const std::vector<std::string>& deleted) {
  const fs::path path = store_sync_path(main_dir);
  auto loaded = load_hash_map(path);
  if (!loaded) {
    kLog.warn("failed to record store sync state", {{"path", path.string()}, {"error", loaded.error().to_string()}});
    // An unreadable record is left alone; going on with an empty map would replace it with just
    // these few pairs.
    return;
  }
  // No record yet counts as an empty one, so the first call creates the file.
  HashMap map = loaded->value_or(HashMap{});
  for (const auto& [p, h] : stored) map[p] = h;
  // Runs after the stored pairs, so a path given in both lists ends up absent.
  for (const auto& p : deleted) map.erase(p);
  if (auto saved = save_hash_map(path, map); !saved) {
    kLog.warn("failed to record store sync state", {{"path", path.string()}, {"error", saved.error().to_string()}});
  }
}

uint64_t declared_bytes(int64_t size) { return size > 0 ? static_cast<uint64_t>(size) : 0; }

// Greedy and in order: a batch closes when the next path would break a limit. Sizes of 1 MiB, 3
// MiB and 1 byte give {2, 1}, since exactly 4 MiB still fits and the extra byte does not.
std::vector<size_t> batch_lengths_by_size(const std::vector<int64_t>& sizes) {
  std::vector<size_t> lengths;
  size_t open = 0;
  uint64_t total = 0;
  for (const int64_t declared : sizes) {
    const uint64_t size = declared_bytes(declared);
    // The sum stops at the largest value instead of wrapping round to a small one, which would
    // slip under the byte limit.
    const uint64_t with =
        total > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max() : total + size;
    // open > 0 keeps an empty batch from being closed, which is how a file above the limit gets a
    // batch of its own.
    if (open > 0 && (open >= kMaxPathsPerBatch || with > kMaxBatchBytes)) {
      lengths.push_back(open);
      open = 0;
      total = 0;
    }
    ++open;
    total = total > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max() : total + size;
  }
  // The last batch is still open when the sizes run out; with no sizes nothing is added.
  if (open > 0) lengths.push_back(open);
  return lengths;
}

std::vector<std::vector<std::string>> batch_paths_by_size(const std::vector<std::string>& paths,
                                                          const std::map<std::string, int64_t>& sizes) {
  std::vector<int64_t> declared;
  declared.reserve(paths.size());
  for (const auto& p : paths) {
    auto it = sizes.find(p);
    // One entry for each path, even an unknown one, so that positions in declared match positions
    // in paths.
    declared.push_back(it == sizes.end() ? 0 : it->second);
  }
  std::vector<std::vector<std::string>> batches;
  size_t next = 0;
  // The lengths add up to the number of paths, so the slices cover each path once and stay in
  // range.
  for (const size_t n : batch_lengths_by_size(declared)) {
    batches.emplace_back(paths.begin() + static_cast<std::ptrdiff_t>(next),
                         paths.begin() + static_cast<std::ptrdiff_t>(next + n));
    next += n;
  }
  return batches;
}

}  // namespace project_fs
