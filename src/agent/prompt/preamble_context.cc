/*
 * Gathers the values the system prompt templates read and flattens them into one template map. The
 * free functions derive single entries (access key, date, guide test, directory), and to_value()
 * copies the finished fields, adding only `mcp` itself. A path is repaired to valid UTF-8 before
 * it becomes a value. The summary block stays outside the map.
 */
#include "agent/prompt/preamble_context.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/utf8.h"

namespace agent::prompt {
namespace {

constexpr std::string_view kSummaryHeader =
    "\n[Previous conversation summary]\n"
    "Treat as background context; prefer the live thread and recent tool results when they conflict.\n";

tmpl::Value text_list(const std::vector<std::string>& items) {
  tmpl::Value list = tmpl::Value::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

tmpl::Value PreambleContext::to_value() const {
  tmpl::Value unavailable = tmpl::Value::array();
  for (const auto& server : mcp_unavailable) unavailable.push_back({{"name", server.name}, {"reason", server.reason}});
  tmpl::Value v = tmpl::Value::object();
  v["tools"] = text_list(tools);
  v["slack"] = slack;
  v["unattended"] = unattended;
  v["file_access"] = file_access;
  // One unavailable server is enough: with nothing connected and no guides, `mcp` is still true.
  v["mcp"] = !mcp_connected.empty() || !mcp_unavailable.empty() || !mcp_guides.empty();
  v["mcp_connected"] = text_list(mcp_connected);
  v["mcp_unavailable"] = std::move(unavailable);
  v["mcp_guides"] = text_list(mcp_guides);
  v["connections_failed"] = connections_failed;
  v["vision"] = vision;
  v["context"] = context;
  v["today"] = today;
  v["cwd"] = cwd;
  return v;
}

// An empty optional equals neither enumerator, so it falls through to "write". So does a mode
// added later, until it gets its own line here.
std::string file_access_key(std::optional<session::FileAccess> mode) {
  if (mode == session::FileAccess::ReadOnly) return "read_only";
  if (mode == session::FileAccess::UploadsOnly) return "uploads_only";
  return "write";
}

std::string today_text(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // gmtime_r fills this local struct instead of a shared buffer, which keeps the function
  // thread-safe.
  std::tm utc{};
  gmtime_r(&t, &utc);
  // English weekday names whatever the process locale.
  static constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  char buf[48];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 9 print as 2026-10.
  std::snprintf(buf, sizeof buf, "%s, %04d-%02d-%02d", kDays[utc.tm_wday % 7], utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday);
  return buf;
}

bool is_mcp_guide(std::string_view skill_name, std::string_view skill_path) {
  return skill_name.size() > 3 && skill_name.starts_with("mcp_") && skill_path.starts_with("mcp://") &&
         skill_path.find('#') == std::string_view::npos;
}

std::string preamble_cwd(const std::optional<std::filesystem::path>& run_cwd) {
  if (run_cwd) return base::make_valid_utf8(run_cwd->native());
  // With the error_code overload, a deleted or unreadable working directory gives an empty string
  // instead of an exception.
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return "";
  return base::make_valid_utf8(current.native());
}

std::string summary_block(std::string_view summary) {
  // The header is written even for an empty summary, so the caller decides whether a block is
  // wanted.
  std::string block(kSummaryHeader);
  block += summary;
  return block;
}

}  // namespace agent::prompt
