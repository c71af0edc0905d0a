// The one write-then-rename: the bytes of a whole file go to a fresh
// temporary sibling beneath a directory descriptor (created O_EXCL, never
// through a link), then are renamed onto the name beneath the same
// descriptor, so that readers and a killed process see the old file or the
// new one, never a part. Every synchronisation skips the temporary names
// (base::is_temporary_sibling). Safe from any thread; blocking (call it on
// the blocking pool from async code).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// How write_file_at writes.
struct WriteAt {
  // fsync before the rename: only where the file must survive a machine
  // crash (a rename alone keeps readers and a killed process from a part).
  bool sync = false;
  // The new file's mode as created, less the umask; `mode`, when set, is
  // given exactly instead (the mode of a file being replaced).
  mode_t create_mode = 0644;
  std::optional<mode_t> mode;
  // false: never over an existing name (it fails with EEXIST).
  bool replace = true;
};

struct WriteAtFailure {
  enum class Step { kCreate, kWrite, kMode, kSync, kClose, kRename } step;
  std::error_code error;
  std::string temporary;  // the temporary name that was used (removed again)
};

// Writes `bytes` as `name` (one plain name) in the directory `dir_fd`: to a
// temporary sibling (bounded_temporary_sibling_name, created O_EXCL, never
// through a link), then renamed onto `name` beneath the same descriptor. A
// failure leaves no temporary name behind.
std::expected<void, WriteAtFailure> write_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                  const WriteAt& how = {});

// temporary_sibling_name within the file-name limit: a long name keeps as
// much of its start as fits, cut at a character boundary.
std::string bounded_temporary_sibling_name(std::string_view name);

}  // namespace base
