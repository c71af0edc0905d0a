#include <curl/curl.h>
#include <gtest/gtest.h>
#include <link.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/support/fresh_process.h"

namespace {

bool libcurl_mapped() {
  bool found = false;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name != nullptr && std::string(info->dlpi_name).find("libcurl") != std::string::npos) {
          *static_cast<bool*>(data) = true;
        }
        return 0;
      },
      &found);
  return found;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Whether libcurl is mapped is a fact of the whole process: the cases that
// need a fresh start get a process of their own.
using test_support::in_a_fresh_process;

TEST(LazyCurl, LibcurlIsMappedOnlyOnceTheFirstEntryPointIsCalled) {
  in_a_fresh_process([] {
    EXPECT_FALSE(libcurl_mapped());
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_TRUE(libcurl_mapped());
    curl_easy_cleanup(easy);
  });
}

// Each option kind is read from the variadic list as its own type.
TEST(LazyCurl, EveryOptionKindAndQueryReachesLibcurl) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  int marker = 0;
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L), CURLE_OK);                             // long
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/x"), CURLE_OK);             // string
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);                        // object
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard), CURLE_OK);                 // function
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);  // off_t
  std::string pem = "not a certificate";
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);  // blob
  // A value libcurl refuses comes back refused, so the value arrived whole.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, 99L), CURLE_UNSUPPORTED_PROTOCOL);

  void* stored = nullptr;
  ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &stored), CURLE_OK);
  EXPECT_EQ(stored, &marker);
  // Libcurl refuses to pause a handle that is not in a transfer.
  EXPECT_EQ(curl_easy_pause(easy, CURLPAUSE_CONT), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  curl_easy_cleanup(easy);

  curl_slist* list = curl_slist_append(nullptr, "a: 1");
  list = curl_slist_append(list, "b: 2");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->next->data, "b: 2");
  curl_slist_free_all(list);

  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(curl_url_set(url, CURLUPART_URL, "https://example.com:8443/p?q=1", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8443");
  curl_free(port);
  curl_url_cleanup(url);

  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L), CURLM_OK);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &marker), CURLM_OK);
  int queued = -1;
  EXPECT_EQ(curl_multi_info_read(multi, &queued), nullptr);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

TEST(LazyCurl, CallsWithoutAHandleAreRefusedWithoutLoading) {
  in_a_fresh_process([] {
    EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_VERBOSE, 1L), CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(curl_multi_setopt(nullptr, CURLMOPT_MAXCONNECTS, 1L), CURLM_BAD_HANDLE);
    EXPECT_EQ(curl_url_set(nullptr, CURLUPART_URL, "http://x/", 0), CURLUE_BAD_HANDLE);
    curl_easy_cleanup(nullptr);
    curl_slist_free_all(nullptr);
    curl_free(nullptr);
    EXPECT_FALSE(libcurl_mapped());
  });
}

// The shipped executable must not name libcurl among the libraries the
// loader maps at exec: a dependency on it (a target linking libcurl again)
// would bring back its share of the start-up.
TEST(LazyCurl, TheExecutableDoesNotNeedLibcurlAtExec) {
  FILE* pipe = ::popen("readelf -d " AGENT_EXECUTABLE, "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  std::array<char, 4096> buffer{};
  while (const size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) dynamic.append(buffer.data(), n);
  ASSERT_EQ(::pclose(pipe), 0);
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("libcurl"), std::string::npos) << dynamic;
}

}  // namespace
