// RunKind: five switches of a run's set-up, derived once per run from the
// session's kind text. Plain value; pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace runner {

struct RunKind {
  bool flow = false;        // the trimmed kind is "flow"
  bool interactive = true;  // the trimmed kind is neither "flow" nor "slack_guest"
  bool unattended = false;  // the trimmed kind is "flow" or "slack_guest"
  bool slack = false;       // the untrimmed kind is "slack", "slack_channel" or "slack_guest"
  bool schedule = false;    // the trimmed kind is "schedule"

  // Comparisons are exact and case-sensitive; no kind is an interactive run.
  static RunKind of(std::optional<std::string_view> kind);

  bool operator==(const RunKind&) const = default;
};

}  // namespace runner
