// Extracting a downloaded skill archive (libzip, read in place from memory)
// into a directory that only this extraction writes: entry names decoded as
// UTF-8 or code page 437 and refused when they would leave the directory,
// 8 MiB per entry and 128 MiB in all (declared sizes checked before reading,
// bytes read checked against them), every write through the beneath-a-root
// opener, permission bits from the recorded mode with scripts executable.
//
// Blocking (run it on the blocking pool); safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skills {

inline constexpr uint64_t kZipEntryCap = 8ull << 20;
inline constexpr uint64_t kZipTotalCap = 128ull << 20;

// The entry name trimmed, "." components dropped, "/"-joined (a backslash
// is an ordinary character); none when empty, absolute or with "..".
std::optional<std::string> sanitize_skill_file_path(std::string_view name);

// The raw name as UTF-8 when it is valid, else decoded from code page 437.
std::string decode_entry_name(std::string_view raw);

// Unix permission bits from the external attributes and the host system of
// the version-made-by field; none when the archive records none.
std::optional<uint32_t> recorded_mode(uint32_t external_attributes, uint8_t host_system);

// The bits a file is written with: the recorded mode (else 0o644, or 0o755
// under scripts/) masked to 0o755, so neither group nor others may write it;
// under scripts/ always executable. Directories made on the way are closed
// to their writes too.
uint32_t extracted_mode(std::string_view relative, std::optional<uint32_t> recorded);

// Extracts every file entry of `zip` into `dir`, which must exist.
base::Result<void> extract_skill_zip(std::string_view zip, const std::filesystem::path& dir);

}  // namespace skills
