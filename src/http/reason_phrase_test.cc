/*
 * Checks reason_phrase against a table of codes that have a standard phrase and codes that must
 * give an empty one.
 */
#include "http/reason_phrase.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(ReasonPhrase, StandardCodesHaveTheirPhraseOthersNone) {
  struct Case {
    int status;
    std::string_view phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {308, "Permanent Redirect"},
      {402, "Payment Required"},
      {418, "I'm a teapot"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {299, ""},
      {509, ""},
      {0, ""},
      {-1, ""},
  };
  // The status is streamed in because one loop runs the whole table, so a failure must say which
  // row it came from.
  for (const Case& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace http
