/*
 * Lets a stored message carry a list of file conflicts inside an HTML comment, and takes that list
 * out again. strip_file_conflicts_marker finds the marker, parses the JSON between its two ends
 * and passes each element to file_conflict_from_json, the strict reader of what to_json writes.
 * The text and the list are settled separately, so a list that cannot be read still leaves the
 * message without its marker.
 */
#include "project_fs/file_conflicts.h"

#include "base/utf8.h"

namespace project_fs {
namespace {

constexpr std::string_view kMarkerOpen = "<!-- nivra:file_conflicts:";
constexpr std::string_view kMarkerClose = " -->";

}  // namespace

base::Json to_json(const FileConflictInfo& conflict) {
  base::Json out = base::Json::object();
  out["path"] = conflict.path;
  out["conflict_path"] = conflict.conflict_path;
  out["reason"] = conflict.reason;
  return out;
}

base::Result<FileConflictInfo> file_conflict_from_json(const base::Json& value) {
  if (!value.is_object()) return base::fail("file conflict is not a JSON object");
  auto path = base::get_string(value, "path");
  auto conflict_path = base::get_string(value, "conflict_path");
  auto reason = base::get_string(value, "reason");
  if (!path || !conflict_path || !reason) return base::fail("file conflict needs path, conflict_path and reason");
  return FileConflictInfo{std::move(*path), std::move(*conflict_path), std::move(*reason)};
}

std::pair<std::string, std::vector<FileConflictInfo>> strip_file_conflicts_marker(std::string_view text) {
  const size_t open = text.find(kMarkerOpen);
  if (open == std::string_view::npos) return {std::string(text), {}};
  const size_t body = open + kMarkerOpen.size();
  // Searched from the end of the opening text, so a " -->" that stands earlier in the message is
  // not taken for this marker's close.
  const size_t close = text.find(kMarkerClose, body);
  if (close == std::string_view::npos) return {std::string(text), {}};

  std::vector<FileConflictInfo> conflicts;
  if (auto parsed = base::parse_lenient(text.substr(body, close - body)); parsed && parsed->is_array()) {
    for (const base::Json& item : *parsed) {
      auto conflict = file_conflict_from_json(item);
      if (!conflict) {
        // One bad element drops the whole list, including the conflicts already read, so callers
        // get either the full list or none.
        conflicts.clear();
        break;
      }
      conflicts.push_back(std::move(*conflict));
    }
  }
  std::string joined(text.substr(0, open));
  joined.append(text.substr(close + kMarkerClose.size()));
  // Trimming happens only on this path: "Done.\n\n", a marker and "\n" come back as "Done.", while
  // text without a marker keeps its trailing blanks.
  return {std::string(base::trim_end(joined)), std::move(conflicts)};
}

}  // namespace project_fs
