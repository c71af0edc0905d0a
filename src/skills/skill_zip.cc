#include "skills/skill_zip.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "base/beneath.h"
#include "base/utf8.h"
#include "skills/skill_text.h"

namespace skills {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kOthersWrite = 0022;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string cp437_to_utf8(std::string_view raw) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::make_valid_utf8(raw);
  std::string out(raw.size() * 3 + 1, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* dst = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return base::make_valid_utf8(raw);
  out.resize(out.size() - out_left);
  return out;
}

bool under_scripts(std::string_view relative) {
  const size_t slash = relative.find('/');
  return relative.substr(0, slash) == "scripts";
}

// Reads at most `limit` bytes of the entry; more would be a lie about its size.
base::Result<std::string> read_entry(zip_file_t* file, uint64_t limit, std::string_view name) {
  std::string data(static_cast<size_t>(limit), '\0');
  uint64_t got = 0;
  while (got < limit) {
    const zip_int64_t n = zip_fread(file, data.data() + got, limit - got);
    if (n < 0) return base::fail(base::Error(zip_file_strerror(file)).context("read zip entry " + std::string(name)));
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  data.resize(static_cast<size_t>(got));
  return data;
}

// Directories made under a permissive file-creation mask would let others
// swap the files in them: each directory on the way to an entry is closed
// to their writes once.
std::error_code close_to_others(const base::BeneathRoot& root, const fs::path& dir, std::set<std::string>& closed) {
  fs::path sofar;
  for (const fs::path& part : dir) {
    sofar /= part;
    if (!closed.insert(sofar.native()).second) continue;
    auto fd = root.open_at(sofar, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return fd.error();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::error_code(errno, std::generic_category());
    if ((st.st_mode & kOthersWrite) != 0 && ::fchmod(fd->get(), st.st_mode & 0755) != 0) {
      return std::error_code(errno, std::generic_category());
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> sanitize_skill_file_path(std::string_view name) {
  return clean_relative_segments(base::trim(name));
}

std::string decode_entry_name(std::string_view raw) {
  if (base::is_valid_utf8(raw)) return std::string(raw);
  return cp437_to_utf8(raw);
}

std::optional<uint32_t> recorded_mode(uint32_t attributes, uint8_t host_system) {
  if (attributes == 0) return std::nullopt;
  if (host_system == ZIP_OPSYS_UNIX) return (attributes >> 16) & 0xF1FF;
  if (host_system == ZIP_OPSYS_DOS) {
    uint32_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((attributes & 0x01) != 0) mode &= 0140555;
    return mode;
  }
  const uint32_t upper = attributes >> 16;
  if (upper == 0) return std::nullopt;
  return upper & 0xF1FF;
}

uint32_t extracted_mode(std::string_view relative, std::optional<uint32_t> recorded) {
  const bool scripts = under_scripts(relative);
  const uint32_t base_mode = recorded ? *recorded : (scripts ? 0755 : 0644);
  const uint32_t mode = scripts && (base_mode & 0111) == 0 ? (base_mode & 0777) | 0755 : base_mode & 0777;
  // Downloaded code that other local users could change would run as ours.
  return mode & ~kOthersWrite;
}

base::Result<void> extract_skill_zip(std::string_view zip, const fs::path& dir) {
  auto root = base::BeneathRoot::open(dir);
  if (!root) return base::fail(base::Error(root.error().message()).context("open skill directory"));

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  if (source == nullptr) {
    base::Error e(zip_error_text(&error));
    zip_error_fini(&error);
    return base::fail(std::move(e).context("open skill zip"));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    base::Error e(zip_error_text(&error));
    zip_error_fini(&error);
    return base::fail(std::move(e).context("open skill zip"));
  }
  zip_error_fini(&error);

  uint64_t total = 0;
  std::set<std::string> closed;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto i = static_cast<zip_uint64_t>(index);
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive.get(), i, 0));
    if (!file) {
      return base::fail(base::Error(zip_strerror(archive.get())).context("read zip entry " + std::to_string(index)));
    }
    const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) {
      return base::fail(base::Error(zip_strerror(archive.get())).context("read zip entry " + std::to_string(index)));
    }
    const std::string_view raw(raw_name);
    const std::string name = decode_entry_name(raw);
    if (raw.ends_with('/') || raw.ends_with('\\')) continue;
    const std::optional<std::string> relative = sanitize_skill_file_path(name);
    if (!relative) return base::fail("unsafe zip entry path `" + name + "`");
    const fs::path target(*relative);
    if (target.has_parent_path()) {
      if (std::error_code ec = root->create_directories(target.parent_path())) {
        return base::fail(base::Error(ec.message()).context("create parent for " + *relative));
      }
      if (std::error_code ec = close_to_others(*root, target.parent_path(), closed)) {
        return base::fail(base::Error(ec.message()).context("create parent for " + *relative));
      }
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return base::fail(base::Error(zip_strerror(archive.get())).context("read zip entry " + std::to_string(index)));
    }
    const uint64_t declared = st.size;
    if (declared > kZipEntryCap) return base::fail("zip entry `" + name + "` exceeds size cap");
    total += declared;
    if (total > kZipTotalCap) return base::fail(std::string("skill zip total extracted size exceeds cap"));
    // One byte past what the entry declares shows a lie, so the bytes
    // written never exceed the declared total.
    auto data = read_entry(file.get(), declared + 1, name);
    if (!data) return std::unexpected(std::move(data.error()));
    if (data->size() > declared) return base::fail("zip entry `" + name + "` lied about its size");

    auto fd = root->open_at(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) return base::fail(base::Error(fd.error().message()).context("write skill file " + *relative));
    if (std::error_code ec = base::write_all(fd->get(), *data)) {
      return base::fail(base::Error(ec.message()).context("write skill file " + *relative));
    }
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &host, &attributes) != 0) attributes = 0;
    const uint32_t mode = extracted_mode(*relative, recorded_mode(attributes, host));
    if (::fchmod(fd->get(), mode) != 0) {
      return base::fail(base::Error(std::strerror(errno)).context("set mode for " + *relative));
    }
  }
  return {};
}

}  // namespace skills
