/*
 * Returns fitting text unchanged and cuts longer text on a character boundary; the marker is added
 * on top of `max_bytes`, so a cut result can exceed it.
 */
#include "agent/history/truncate.h"

#include "base/utf8.h"

namespace agent::history {

std::string truncate_tool_result(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(base::truncate_utf8(text, max_bytes));
  out += "\n\xE2\x80\xA6[tool result truncated ";
  out += std::to_string(text.size());
  out += " \xE2\x86\x92 ";
  out += std::to_string(max_bytes);
  out += " chars; re-run the tool for the rest]";
  return out;
}

}  // namespace agent::history
