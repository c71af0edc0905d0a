// For a test that needs a process of its own, whichever way its binary is
// run: one that ends something process-wide for good (the blocking pool) or
// that needs a fresh start (what is loaded). The body runs in the binary
// started again for this test alone (gtest's threadsafe death-test style);
// its failed expectations are written to standard error, where gtest shows
// the child's output, and fail the test.
//
//   TEST(Pool, Shutdown) {
//     test_support::in_a_fresh_process([] { ...EXPECT_TRUE(...); });
//   }
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace test_support {
namespace detail {

template <class Body>
[[noreturn]] void run_and_exit(Body& body) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(&failures);
    body();
  }
  for (int i = 0; i < failures.size(); ++i) {
    const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
    std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?", failure.line_number(),
                 failure.message());
  }
  std::exit(failures.size() == 0 ? 0 : 1);
}

}  // namespace detail

template <class Body>
void in_a_fresh_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(detail::run_and_exit(body), ::testing::ExitedWithCode(0), "");
}

}  // namespace test_support
