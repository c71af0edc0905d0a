// The text a schedule is shown to the model in, shared by the tools that
// list or change schedules. Pure; safe from any thread.
#pragma once

#include <string>

#include "proto/workspace_manager.h"

namespace agent::tools {

// "id: ...\nname: ...\ntype: ...\nstatus: ...\ncron: ...\ntimezone: ...\n
// thread_id: ...\nmessage: ...", then the flow lines and the temporal id
// when set; no final line break.
std::string format_schedule(const proto::ScheduleCreated& schedule);

// "No schedules found for this project." for none, else "{n} schedule(s):\n"
// and the schedules, separated by "\n---\n".
std::string format_schedules_list(const google::protobuf::RepeatedPtrField<proto::ScheduleCreated>& schedules);

}  // namespace agent::tools
