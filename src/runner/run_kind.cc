#include "runner/run_kind.h"

#include "base/utf8.h"

namespace runner {

RunKind RunKind::of(std::optional<std::string_view> kind) {
  RunKind out;
  if (!kind) return out;
  const std::string_view trimmed = base::trim(*kind);
  out.flow = trimmed == "flow";
  out.unattended = trimmed == "flow" || trimmed == "slack_guest";
  out.interactive = !out.unattended;
  // Only this one compares the text as stored: " slack" is not a Slack run.
  out.slack = *kind == "slack" || *kind == "slack_channel" || *kind == "slack_guest";
  out.schedule = trimmed == "schedule";
  return out;
}

}  // namespace runner
