// FileConflictInfo, one merge conflict of a run's file finalisation, its JSON
// form, and the file-conflicts marker that a stored assistant message can
// carry ("<!-- nivra:file_conflicts:" + JSON array + " -->").
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace project_fs {

struct FileConflictInfo {
  std::string path;           // the file's relative path
  std::string conflict_path;  // relative path of the conflict copy in main
  std::string reason;         // "binary", "merge" or "concurrent"

  bool operator==(const FileConflictInfo&) const = default;
};

// {"path":..,"conflict_path":..,"reason":..} in this key order.
base::Json to_json(const FileConflictInfo& conflict);
// Needs all three keys as strings; other keys are ignored.
base::Result<FileConflictInfo> file_conflict_from_json(const base::Json& value);

// Takes out the first marker: the text before it joined to the text after
// it, trailing white space removed, and the conflicts it listed (empty when
// its JSON does not read). Without a complete marker the text comes back
// unchanged with no conflicts. Never fails.
std::pair<std::string, std::vector<FileConflictInfo>> strip_file_conflicts_marker(std::string_view text);

}  // namespace project_fs
