// LineReader: the control loop's reader of standard input. It hands out one
// line at a time with blocking read(2) calls: the bytes up to a newline,
// without it and without one carriage return just before it; a last line
// without a newline still counts. Lines have no length limit. The bytes are
// not checked here (the loop decides what a non-UTF-8 line means).
//
// Owned and used by one thread (the main thread); not thread-safe.
#pragma once

#include <string>

namespace stdin_agent {

struct ReadResult {
  enum class Kind {
    kLine,    // `bytes` holds the line
    kEnd,     // end of input
    kFailed,  // a read failed; `error` says why
  };
  Kind kind = Kind::kEnd;
  std::string bytes;
  std::string error;
};

class LineReader {
 public:
  // Reads `fd` (standard input in the process); does not own it.
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  ReadResult next();

 private:
  static constexpr size_t kChunk = 64 * 1024;

  // Cuts the first complete line out of the buffer, if there is one.
  bool take_line(std::string& line);

  const int fd_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ already known to hold no newline
  bool at_end_ = false;
};

}  // namespace stdin_agent
