/*
 * Renders schedules as labelled lines of text; the list form puts a count on top and calls
 * format_schedule for each entry.
 */
#include "agent/tools/frame/schedule_text.h"

namespace agent::tools {

std::string format_schedule(const proto::ScheduleCreated& s) {
  std::string out = "id: " + s.id() + "\nname: " + s.name();
  out += "\ntype: " + (s.schedule_type().empty() ? std::string("prompt") : s.schedule_type());
  out += std::string("\nstatus: ") + (s.enabled() ? "enabled" : "disabled");
  out += "\ncron: " + s.cron_expression();
  out += "\ntimezone: " + (s.timezone().empty() ? std::string("UTC") : s.timezone());
  out += "\nthread_id: " + (s.thread_id().empty() ? std::string("none") : s.thread_id());
  out += "\nmessage: " + s.message();
  if (!s.flow_id().empty()) out += "\n\nflow_id: " + s.flow_id();
  // Compared as exact text, so "{}" is hidden but "{ }" would be shown.
  if (!s.flow_input_json().empty() && s.flow_input_json() != "{}") out += "\nflow_input: " + s.flow_input_json();
  if (!s.temporal_schedule_id().empty()) out += "\ntemporal_schedule_id: " + s.temporal_schedule_id();
  return out;
}

std::string format_schedules_list(const google::protobuf::RepeatedPtrField<proto::ScheduleCreated>& schedules) {
  if (schedules.empty()) return "No schedules found for this project.";
  std::string out = std::to_string(schedules.size()) + " schedule(s):\n";
  for (int i = 0; i < schedules.size(); ++i) {
    // Written before each entry but the first, so nothing trails the last.
    if (i > 0) out += "\n---\n";
    out += format_schedule(schedules[i]);
  }
  return out;
}

}  // namespace agent::tools
