// Skill archives for the tests and the benchmark: well-formed ones written
// by libzip, and hand-made ones for what libzip will not write (a declared
// size that is a lie, unsafe or duplicate names, raw code page 437 names).
// Throw std::runtime_error when an archive cannot be made.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace skills::testing {

struct ZipFile {
  std::string name;
  std::string data;
  std::optional<uint32_t> unix_mode;  // recorded as Unix external attributes
};

// A libzip archive of the files, deflated, in order.
inline std::string libzip_archive(const std::vector<ZipFile>& files) {
  test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "a.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipFile& f : files) {
    zip_source_t* source = zip_source_buffer(archive, f.data.data(), f.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, f.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) throw std::runtime_error("zip_file_add failed: " + std::string(zip_strerror(archive)));
    const uint32_t attributes = f.unix_mode ? ((0100000u | *f.unix_mode) << 16) : 0;
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, attributes);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RawEntry {
  std::string name;  // raw bytes, written as they are
  std::string data;
  bool deflate = false;
  std::optional<uint32_t> declared_size;  // the uncompressed size the headers claim
  uint8_t host_system = 3;
  uint32_t external_attributes = 0;
};

namespace detail {
inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace detail

// A ZIP archive written byte by byte, one local header and one central
// directory record per entry.
inline std::string raw_archive(const std::vector<RawEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawEntry& e : entries) {
    const std::string stored = e.deflate ? detail::raw_deflate(e.data) : e.data;
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint32_t size = e.declared_size.value_or(static_cast<uint32_t>(e.data.size()));
    const auto offset = static_cast<uint32_t>(out.size());
    detail::put32(out, 0x04034b50);
    detail::put16(out, 20);
    detail::put16(out, 0);
    detail::put16(out, e.deflate ? 8 : 0);
    detail::put16(out, 0);
    detail::put16(out, 0x21);
    detail::put32(out, crc);
    detail::put32(out, static_cast<uint32_t>(stored.size()));
    detail::put32(out, size);
    detail::put16(out, static_cast<uint32_t>(e.name.size()));
    detail::put16(out, 0);
    out += e.name;
    out += stored;
    detail::put32(central, 0x02014b50);
    detail::put16(central, (static_cast<uint32_t>(e.host_system) << 8) | 20);
    detail::put16(central, 20);
    detail::put16(central, 0);
    detail::put16(central, e.deflate ? 8 : 0);
    detail::put16(central, 0);
    detail::put16(central, 0x21);
    detail::put32(central, crc);
    detail::put32(central, static_cast<uint32_t>(stored.size()));
    detail::put32(central, size);
    detail::put16(central, static_cast<uint32_t>(e.name.size()));
    detail::put16(central, 0);
    detail::put16(central, 0);
    detail::put16(central, 0);
    detail::put16(central, 0);
    detail::put32(central, e.external_attributes);
    detail::put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  detail::put32(out, 0x06054b50);
  detail::put16(out, 0);
  detail::put16(out, 0);
  detail::put16(out, static_cast<uint32_t>(entries.size()));
  detail::put16(out, static_cast<uint32_t>(entries.size()));
  detail::put32(out, static_cast<uint32_t>(central.size()));
  detail::put32(out, central_offset);
  detail::put16(out, 0);
  return out;
}

}  // namespace skills::testing
