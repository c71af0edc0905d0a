#include "main/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stdin_agent {

bool LineReader::take_line(std::string& line) {
  const size_t newline = buffer_.find('\n', scanned_);
  if (newline == std::string::npos) {
    scanned_ = buffer_.size();
    return false;
  }
  size_t end = newline;
  if (end > 0 && buffer_[end - 1] == '\r') --end;
  line.assign(buffer_, 0, end);
  buffer_.erase(0, newline + 1);
  scanned_ = 0;
  return true;
}

ReadResult LineReader::next() {
  ReadResult result;
  for (;;) {
    if (take_line(result.bytes)) {
      result.kind = ReadResult::Kind::kLine;
      return result;
    }
    if (at_end_) {
      if (buffer_.empty()) {
        result.kind = ReadResult::Kind::kEnd;
        return result;
      }
      // The last line had no newline (so no carriage return is cut either).
      result.bytes = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      result.kind = ReadResult::Kind::kLine;
      return result;
    }
    const size_t old_size = buffer_.size();
    buffer_.resize(old_size + kChunk);
    const ssize_t n = ::read(fd_, buffer_.data() + old_size, kChunk);
    if (n < 0) {
      const int err = errno;
      buffer_.resize(old_size);
      if (err == EINTR) continue;
      result.kind = ReadResult::Kind::kFailed;
      result.error = std::strerror(err);
      return result;
    }
    buffer_.resize(old_size + static_cast<size_t>(n));
    if (n == 0) at_end_ = true;
  }
}

}  // namespace stdin_agent
