#include "main/line_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stdin_agent {
namespace {

// A file descriptor holding `bytes`, read from its start.
int input_holding(const std::string& bytes) {
  const int fd = ::memfd_create("stdin", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::vector<std::string> all_lines(const std::string& bytes) {
  const int fd = input_holding(bytes);
  LineReader reader(fd);
  std::vector<std::string> lines;
  for (;;) {
    ReadResult r = reader.next();
    if (r.kind != ReadResult::Kind::kLine) {
      EXPECT_EQ(r.kind, ReadResult::Kind::kEnd);
      break;
    }
    lines.push_back(r.bytes);
  }
  ::close(fd);
  return lines;
}

TEST(LineReader, SplitsLikeTheHostWritesThem) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nlast without newline", {"a", "last without newline"}},
      // Only one carriage return, and only right before the newline, is cut.
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"tail\r", {"tail\r"}},
      {"\n\n", {"", ""}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
      {"\xff\xfe\n{}\n", {"\xff\xfe", "{}"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all_lines(c.input), c.lines) << "input: " << c.input;
  }
}

TEST(LineReader, ReadsLinesLongerThanAnyBuffer) {
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  EXPECT_EQ(all_lines(big + "\nshort\n" + big), (std::vector<std::string>{big, "short", big}));
}

TEST(LineReader, ReadsAcrossSeparateWritesOfAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0]);
  ASSERT_EQ(::write(fds[1], "par", 3), 3);
  ASSERT_EQ(::write(fds[1], "tial\nnext", 9), 9);
  ReadResult first = reader.next();
  EXPECT_EQ(first.kind, ReadResult::Kind::kLine);
  EXPECT_EQ(first.bytes, "partial");
  ::close(fds[1]);
  ReadResult second = reader.next();
  EXPECT_EQ(second.bytes, "next");
  EXPECT_EQ(reader.next().kind, ReadResult::Kind::kEnd);
  EXPECT_EQ(reader.next().kind, ReadResult::Kind::kEnd);
  ::close(fds[0]);
}

TEST(LineReader, ReportsAReadFailure) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  LineReader reader(dir);
  ReadResult r = reader.next();
  EXPECT_EQ(r.kind, ReadResult::Kind::kFailed);
  EXPECT_FALSE(r.error.empty());
  ::close(dir);
}

}  // namespace
}  // namespace stdin_agent
