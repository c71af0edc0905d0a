#include "telemetry/curl_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "telemetry/capture_sink.h"

namespace telemetry {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CurlLogTest, OnlyInformationalTextIsLogged) {
  CaptureSink capture;
  char text[] = "Trying 127.0.0.1:8080...\n";
  char header[] = "Authorization: Bearer secret-token\r\n";
  char body[] = "{\"api_key\":\"k\"}";
  curl_debug_callback(nullptr, CURLINFO_TEXT, text, sizeof text - 1, nullptr);
  curl_debug_callback(nullptr, CURLINFO_HEADER_OUT, header, sizeof header - 1, nullptr);
  curl_debug_callback(nullptr, CURLINFO_HEADER_IN, header, sizeof header - 1, nullptr);
  curl_debug_callback(nullptr, CURLINFO_DATA_OUT, body, sizeof body - 1, nullptr);
  curl_debug_callback(nullptr, CURLINFO_SSL_DATA_IN, body, sizeof body - 1, nullptr);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "curl");
  EXPECT_EQ(records[0].level, Level::debug);
  EXPECT_EQ(records[0].message, "Trying 127.0.0.1:8080...");
}

TEST(CurlLogTest, ARealTransferLogsTextButNeverItsHeaders) {
  httplib::Server server;
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  CaptureSink capture("curl=debug");
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_TRUE(attach_curl_debug(easy));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ok";
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer secret-token");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  server.stop();
  serving.join();

  const auto lines = capture.lines();
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("secret-token")));
    EXPECT_THAT(line, HasSubstr(" curl: "));
  }
}

TEST(CurlLogTest, NotAttachedWhenTheFilterDropsCurlDebug) {
  CaptureSink capture("info");
  CURL* easy = curl_easy_init();
  EXPECT_FALSE(attach_curl_debug(easy));
  curl_easy_cleanup(easy);
}

}  // namespace
}  // namespace telemetry
