// schedules: creates, updates and deletes the project's schedules (a static
// agent message on a cron, or one run at a given local time) through the
// manager. A one-off time is read in the schedule's time zone, resolved with
// the system's time-zone database (past its table, with the zone's own
// rule), and refused when it is already past or does not exist there.
//
// Keeps no state; lives on the loop and holds the gate exclusively.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"
#include "base/clock.h"

namespace agent::tools::integrations {

struct SchedulesArgs {
  std::string action;
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::optional<std::string> cron_expression;
  std::optional<std::string> run_at;
  std::optional<std::string> timezone;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<std::string> schedule_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> schedule_type;
  std::optional<std::string> flow_id;
  bool flow_input = false;  // only whether it was given
  static const Fields<SchedulesArgs>& fields();
  // "action", then each given field in the order create's refusal names them.
  std::vector<std::string> received_fields() const;
};

// "{minute} {hour} {day} {month} * {year}" for a run at `run_at` (local time
// in `zone`), or the refusal for the model. An empty zone is the schedule's
// unknown one: only a time past in every zone is refused.
std::expected<std::string, std::string> one_off_cron(std::string_view run_at, std::string_view zone,
                                                     base::WallTime now);

class SchedulesTool final : public TypedTool<SchedulesArgs> {
 public:
  SchedulesTool(CardRun run, std::string project_id, const base::Clock& clock = base::SystemClock::get())
      : run_(std::move(run)), project_id_(std::move(project_id)), clock_(clock) {}
  std::string_view name() const override { return "schedules"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(SchedulesArgs args, llm::ToolCallContext context) override;

 private:
  runtime::Task<ToolResult> create(SchedulesArgs args);
  runtime::Task<ToolResult> update(SchedulesArgs args);
  runtime::Task<ToolResult> remove(SchedulesArgs args);

  CardRun run_;
  std::string project_id_;
  const base::Clock& clock_;
};

}  // namespace agent::tools::integrations
