// case_name: a parameterised test's name made from its case's description,
// so that ctest -R can name one case and result lines stay short: the
// description's letters and digits, each word capitalised ("empty body reads
// as defaults" -> "EmptyBodyReadsAsDefaults"). Descriptions within one table
// must differ.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

inline std::string case_name(std::string_view description) {
  std::string name;
  bool word_start = true;
  for (const char c : description) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      word_start = true;
      continue;
    }
    name.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    word_start = false;
  }
  return name.empty() ? "Unnamed" : name;
}

}  // namespace test_support
