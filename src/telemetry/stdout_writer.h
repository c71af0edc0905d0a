// The one writer of standard output. Log lines and the JSON notices of the
// control loop both go through it, so lines never interleave: each line,
// with its "\n", goes out in one write(2) under one process-wide lock (a
// short write is completed under the same lock). A failed write is ignored:
// a closed stdout must not stop the process. Safe from any thread.
#pragma once

#include <mutex>
#include <string_view>

namespace telemetry {

class StdoutWriter {
 public:
  explicit StdoutWriter(int fd) : fd_(fd) {}
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

  // The process-wide writer of file descriptor 1.
  static StdoutWriter& get();

  // Writes `line` and a newline; `line` must not contain one.
  void write_line(std::string_view line);

 private:
  const int fd_;
  std::mutex mu_;
};

// For the control loop's JSON notices: the same writer and lock as the logs.
void write_stdout_line(std::string_view line_without_newline);

}  // namespace telemetry
