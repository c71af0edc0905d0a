#include "telemetry/grpc_log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "telemetry/capture_sink.h"

namespace telemetry {
namespace {

TEST(GrpcLogTest, GprRecordsReachTheLoggerWithMappedLevels) {
  CaptureSink capture("debug");
  route_grpc_logging();
  gpr_log(GPR_ERROR, "connect failed: %d", 14);
  gpr_log(GPR_INFO, "channel ready");
  gpr_log(GPR_DEBUG, "below the filter");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "grpc");
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].message, "connect failed: 14");
  EXPECT_EQ(records[1].level, Level::debug);
  EXPECT_EQ(records[1].message, "channel ready");
}

TEST(GrpcLogTest, LibraryDetailStaysBelowTheDefaultFilter) {
  {
    CaptureSink capture("info");
    route_grpc_logging();
    gpr_log(GPR_INFO, "subchannel details");
    EXPECT_EQ(capture.records().size(), 0u);
  }
  CaptureSink capture("grpc=trace");
  route_grpc_logging();
  gpr_log(GPR_DEBUG, "resolver %s", "dns");
  ASSERT_EQ(capture.count("resolver dns"), 1u);
  EXPECT_EQ(capture.records()[0].level, Level::trace);
}

}  // namespace
}  // namespace telemetry
