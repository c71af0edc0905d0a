/*
 * Joins text and newline in one buffer before taking the lock, then repeats write(2) until the
 * buffer is out or an error ends the attempt.
 */
#include "telemetry/stdout_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace telemetry {

StdoutWriter& StdoutWriter::get() {
  static StdoutWriter* const writer = new StdoutWriter(STDOUT_FILENO);  // never destroyed: used at exit
  return *writer;
}

void StdoutWriter::write_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    // Interrupted before any byte went out, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void write_stdout_line(std::string_view line_without_newline) { StdoutWriter::get().write_line(line_without_newline); }

}  // namespace telemetry
