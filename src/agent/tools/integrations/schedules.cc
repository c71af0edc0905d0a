/*
 * Turns one model call into one create, update or delete request to the manager client and words
 * the reply. call() picks the branch from the action; create and update both hand a run_at to
 * one_off_cron, which answers with a cron line or a refusal, so the manager receives a cron
 * expression either way. Input the model can correct comes back through ToolError::msg, while a
 * failed client request comes back through ToolError::internal with the action in its prefix.
 */
#include "agent/tools/integrations/schedules.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <sstream>

#include "agent/tools/frame/schedule_text.h"
#include "agent/tools/integrations/zone_rules.h"
#include "base/utf8.h"

namespace agent::tools::integrations {
namespace {

// The actions named here match the enum in SchedulesArgs::fields and the branches in
// SchedulesTool::call; change the three together.
constexpr std::string_view kDescription =
    "Manage recurring and one-off schedules for the current project. Set action to create, update, or delete; list "
    "schedules with the `workspace` tool (action=schedules). create: runs a static agent message on cron. A flow is "
    "never scheduled here: give it a recurring TRIGGER with the `flows` tool. 5-field cron (minute hour day month "
    "weekday). To run once (check back later, a reminder, a follow-up), pass run_at instead of cron_expression; that "
    "run starts in a new conversation with none of this one, so message must hold everything it needs. Every run, "
    "recurring or one-off, is unattended and its reply is only stored in the schedule's run history: when people "
    "should see the result, have the message say to post it with `project_chat` to an agent thread by id (usually "
    "the one you are in). Tag with <<schedule:ID>>. update: pass schedule_id and only the fields to change; "
    "enabled=false pauses, enabled=true resumes. A flow's own schedule (type flow) is changed by updating the flow's "
    "TRIGGER, not here. delete: permanently delete a schedule by schedule_id.";

// Returned by create before its other checks, so a flow request gets this advice and not a
// complaint about missing fields.
constexpr std::string_view kFlowRefusal =
    "schedules no longer runs flows. Give the flow a recurring TRIGGER instead: call `flows` (create or update) with "
    "a TRIGGER config of type \"recurring\" and schedule {cron, timezone, input}.";

// The widest offsets from UTC a zone has: a time is past in every zone when
// it is past at UTC-12.
constexpr std::chrono::hours kWestmostOffset{12};

// An absent field and a blank one both become the empty string, so callers need a single empty()
// test.
std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(base::trim(*s)) : std::string(); }

// Rounds down to the minute: 15:30:59 is shown as 15:30. The text carries no zone, so the caller
// has to add one.
std::string minute_text(base::WallTime t) {
  return date::format("%Y-%m-%dT%H:%M", date::floor<std::chrono::minutes>(t));
}

// Tries the "T" form, then the form with a space. Gives no value when neither pattern fits the
// whole text.
std::optional<date::local_time<std::chrono::minutes>> parse_local(const std::string& text) {
  for (const char* pattern : {"%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M"}) {
    // A new stream for each pattern: a failed first attempt leaves its fail state and read
    // position behind, and the second pattern would then fail too.
    std::istringstream in(text);
    date::local_time<std::chrono::minutes> value;
    in >> date::parse(pattern, value);
    // The text must be used up, so "2026-03-14T15:30:00" is refused for its left-over ":00".
    // fail() is read before peek(), because peeking at the end of a stream can itself set the fail
    // bit.
    if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return value;
  }
  return std::nullopt;
}

}  // namespace

// Built on the first call and shared after that; callers hold a reference to the one static table.
const Fields<SchedulesArgs>& SchedulesArgs::fields() {
  static const Fields<SchedulesArgs> table =
      Fields<SchedulesArgs>()
          .field("action", &SchedulesArgs::action,
                 Prop().enumerate({"create", "update", "delete"}).describe("Which operation to perform."))
          .field("name", &SchedulesArgs::name,
                 "action=create (required) or update. Unique schedule name within the company.")
          .field("message", &SchedulesArgs::message,
                 "action=create/update. Full prompt sent to the agent on each run (required on create).")
          .field("cron_expression", &SchedulesArgs::cron_expression,
                 "action=create (required unless run_at is set) or update. 5-field cron: minute hour day month "
                 "weekday (e.g. \"0 9 * * 1\" for Mondays at 09:00).")
          .field("run_at", &SchedulesArgs::run_at,
                 "action=create/update. Run once at this local time in `timezone`, as YYYY-MM-DDTHH:MM (e.g. "
                 "\"2026-03-14T15:30\"). Use instead of cron_expression.")
          .field("timezone", &SchedulesArgs::timezone, "action=create/update. IANA timezone (default UTC).")
          .field("description", &SchedulesArgs::description,
                 "action=create/update. Optional human-readable description.")
          .field("enabled", &SchedulesArgs::enabled,
                 "action=create/update. Whether the schedule is active (default true on create). false pauses; true "
                 "resumes.")
          .field("schedule_id", &SchedulesArgs::schedule_id, "action=update or delete. Schedule id.")
          // Not offered to the model, but still read: a create that names a
          // flow is refused, and create's correction names what was given.
          .unlisted("thread_id", &SchedulesArgs::thread_id)
          .unlisted("schedule_type", &SchedulesArgs::schedule_type)
          .unlisted("flow_id", &SchedulesArgs::flow_id)
          .unlisted("flow_input", [](const base::Json&, SchedulesArgs& args) { args.flow_input = true; });
  return table;
}

// Counts a field as received when it was given at all, even if blank. A create with name " " and a
// timezone reports "action, name, timezone", although create treats that name as missing.
std::vector<std::string> SchedulesArgs::received_fields() const {
  std::vector<std::string> out = {"action"};
  auto add = [&](bool present, const char* name) {
    if (present) out.emplace_back(name);
  };
  add(name.has_value(), "name");
  add(message.has_value(), "message");
  add(cron_expression.has_value(), "cron_expression");
  add(run_at.has_value(), "run_at");
  add(timezone.has_value(), "timezone");
  add(description.has_value(), "description");
  add(enabled.has_value(), "enabled");
  add(schedule_type.has_value(), "schedule_type");
  add(flow_id.has_value(), "flow_id");
  add(flow_input, "flow_input");
  add(schedule_id.has_value(), "schedule_id");
  return out;
}

// Checks in the order format, zone, existence, past, so the refusal names the first thing to
// correct. `now` is a UTC time, while run_at is local time in the zone.
std::expected<std::string, std::string> one_off_cron(std::string_view run_at_text, std::string_view zone_text,
                                                     base::WallTime now) {
  const std::string run_at(base::trim(run_at_text));
  const std::string zone(base::trim(zone_text));
  const auto local = parse_local(run_at);
  if (!local) {
    return std::unexpected("invalid run_at " + base::quoted_literal(run_at) +
                           ": use YYYY-MM-DDTHH:MM in the schedule's timezone");
  }
  // Built ahead because both branches below can return it. It names UTC for the current time,
  // since run_at itself may be in another zone.
  const std::string past = "run_at " + run_at + " is in the past (now is " + minute_text(now) + " UTC)";
  if (zone.empty()) {
    // The schedule keeps its stored zone, which this call does not know.
    const auto latest = date::sys_time<std::chrono::minutes>(local->time_since_epoch()) + kWestmostOffset;
    // The local time is read as if it were UTC, then moved 12 hours later. For 2026-03-14T15:30
    // that gives 03:30 UTC on the 15th, and the time is refused once `now` has reached that.
    if (latest <= now) return std::unexpected(past);
  } else {
    const date::time_zone* tz = nullptr;
    // locate_zone throws for a name that is not in the database; catching it here turns a misspelt
    // zone into a refusal the model can act on.
    try {
      // "utc" in any letter case is UTC, as the manager reads it.
      tz = date::locate_zone(base::to_lower_ascii(zone) == "utc" ? std::string("UTC") : zone);
    } catch (const std::exception&) {
      return std::unexpected("unknown timezone " + base::quoted_literal(zone) +
                             ": use an IANA time zone name such as Europe/Berlin, or UTC");
    }
    // Converts local time to the real instant, which is what can be compared with `now`. In
    // Europe/Berlin, 2026-03-14T15:30 is 14:30 UTC.
    const std::optional<date::sys_seconds> at = zone_instant(*tz, date::local_seconds(*local));
    // No value means the clocks jump over that time, as with 02:30 in Europe/Berlin on 2026-03-29,
    // when 02:00 becomes 03:00.
    if (!at) {
      return std::unexpected("run_at " + run_at + " does not exist in " + zone +
                             " (the clocks skip that hour); pick another time");
    }
    // A time equal to `now` counts as past too.
    if (*at <= now) return std::unexpected(past);
  }
  // Flooring to days splits the local time into its date and, on the next line, the time since
  // that midnight.
  const date::year_month_day day{date::floor<date::days>(*local)};
  const date::hh_mm_ss<std::chrono::minutes> time{*local - date::floor<date::days>(*local)};
  // The fields stay in local time, because the zone travels separately in the request.
  // 2026-03-14T15:30 becomes "30 15 14 3 * 2026", without zero padding; the year at the end ties
  // the line to a single date.
  return std::to_string(time.minutes().count()) + " " + std::to_string(time.hours().count()) + " " +
         std::to_string(static_cast<unsigned>(day.day())) + " " + std::to_string(static_cast<unsigned>(day.month())) +
         " * " + std::to_string(static_cast<int>(day.year()));
}

std::string_view SchedulesTool::description() const { return kDescription; }

// The action is trimmed and lowercased first, so " Create" works. The args are moved into the
// chosen method, which takes them by value and so keeps them in its own coroutine frame while it
// waits for the manager.
runtime::Task<ToolResult> SchedulesTool::call(SchedulesArgs args, llm::ToolCallContext) {
  const std::string action = base::to_lower_ascii(base::trim(args.action));
  if (action == "create") {
    auto creating = create(std::move(args));
    co_return co_await std::move(creating);
  }
  if (action == "update") {
    auto updating = update(std::move(args));
    co_return co_await std::move(updating);
  }
  if (action == "delete") {
    auto deleting = remove(std::move(args));
    co_return co_await std::move(deleting);
  }
  // "list" gets its own reply because the listing is found in another tool; the general refusal
  // would not say where.
  if (action == "list")
    co_return std::unexpected(ToolError::msg("action=list moved: use the workspace tool with action=schedules"));
  co_return std::unexpected(
      ToolError::msg("invalid action " + base::quoted_literal(action) + ": use create, update, or delete"));
}

// Validates in a fixed order: flow refusal, missing name or time, run_at, message. Nothing is sent
// to the manager until all of them pass.
runtime::Task<ToolResult> SchedulesTool::create(SchedulesArgs args) {
  const bool flow_type = args.schedule_type && base::to_lower_ascii(base::trim(*args.schedule_type)) == "flow";
  // Giving flow_id at all is enough, even blank, while schedule_type must read "flow" after
  // trimming and lowercasing. flow_input alone does not lead here.
  if (args.flow_id || flow_type) co_return std::unexpected(ToolError::msg(std::string(kFlowRefusal)));
  const std::string name = trimmed(args.name);
  const std::string run_at = trimmed(args.run_at);
  std::string cron = trimmed(args.cron_expression);
  // One reply covers a missing name and a missing time and lists what did arrive, so the model can
  // resend everything in one call. A missing message has its own reply further down.
  if (name.empty() || (cron.empty() && run_at.empty())) {
    co_return std::unexpected(ToolError::msg(
        "create needs name and cron_expression (or run_at), but this call arrived with only: " +
        base::join(args.received_fields(), ", ") +
        ". Resend one create call that contains name, cron_expression (or run_at), timezone, message; leave "
        "schedule_id out."));
  }
  std::string zone = trimmed(args.timezone);
  // The default has to be set before one_off_cron runs: an empty zone there means "unknown" and
  // would get the looser UTC-12 check.
  if (zone.empty()) zone = "UTC";
  if (!run_at.empty()) {
    auto once = one_off_cron(run_at, zone, clock_.wall_now());
    if (!once) co_return std::unexpected(ToolError::msg(once.error()));
    // When both are given, run_at wins and replaces the cron expression.
    cron = *once;
  }
  if (base::trim(cron).empty()) co_return std::unexpected(ToolError::msg("cron_expression or run_at is required"));
  const std::string message = trimmed(args.message);
  if (message.empty()) co_return std::unexpected(ToolError::msg("message is required"));
  proto::CreateScheduleRequest request;
  request.set_project_id(project_id_);
  request.set_name(name);
  request.set_description(args.description.value_or(""));
  request.set_cron_expression(cron);
  request.set_timezone(zone);
  request.set_message(message);
  request.set_enabled(args.enabled.value_or(true));
  request.set_thread_id(trimmed(args.thread_id));
  // Fixed: flows were turned away above, and another value given as schedule_type is not passed
  // on.
  request.set_schedule_type("prompt");
  manager::client::Provenance provenance{run_.ids.session_id, run_.ids.assistant_message_id};
  auto creating = run_.client.create_schedule(std::move(request), std::move(provenance));
  base::Result<proto::ScheduleCreated> created = co_await std::move(creating);
  if (!created)
    co_return std::unexpected(ToolError::internal("schedules(action=create): " + created.error().display()));
  co_return "Created schedule.\n" + format_schedule(*created) + "\n\nTag with <<schedule:" + created->id() + ">>.";
}

// Sets a request field only when the argument was given, which is how a caller changes one thing
// and leaves the rest out.
runtime::Task<ToolResult> SchedulesTool::update(SchedulesArgs args) {
  const std::string id = trimmed(args.schedule_id);
  if (id.empty()) co_return std::unexpected(ToolError::msg("schedule_id is required"));
  proto::UpdateScheduleRequest request;
  request.set_schedule_id(id);
  const std::string run_at = trimmed(args.run_at);
  if (!run_at.empty()) {
    // A missing timezone goes in as empty, not as UTC, because the schedule's stored zone is not
    // known here.
    auto once = one_off_cron(run_at, trimmed(args.timezone), clock_.wall_now());
    if (!once) co_return std::unexpected(ToolError::msg(once.error()));
    request.set_cron_expression(*once);
  } else if (args.cron_expression) {
    // Reached when run_at is absent or blank. The expression is passed on as given, without
    // trimming or checking.
    request.set_cron_expression(*args.cron_expression);
  }
  // From here on, a given value is sent as it stands, so an empty string is sent as well; create
  // trims and refuses a blank name or message.
  if (args.name) request.set_name(*args.name);
  if (args.description) request.set_description(*args.description);
  if (args.timezone) request.set_timezone(*args.timezone);
  if (args.message) request.set_message(*args.message);
  if (args.thread_id) request.set_thread_id(*args.thread_id);
  if (args.enabled) request.set_enabled(*args.enabled);
  auto updating = run_.client.update_schedule(std::move(request));
  base::Result<proto::ScheduleCreated> updated = co_await std::move(updating);
  if (!updated)
    co_return std::unexpected(ToolError::internal("schedules(action=update): " + updated.error().display()));
  co_return "Updated schedule.\n" + format_schedule(*updated);
}

// Needs only the id. The reply names the id from the manager's answer, not the one in the
// arguments.
runtime::Task<ToolResult> SchedulesTool::remove(SchedulesArgs args) {
  const std::string id = trimmed(args.schedule_id);
  if (id.empty()) co_return std::unexpected(ToolError::msg("schedule_id is required"));
  proto::DeleteScheduleRequest request;
  request.set_schedule_id(id);
  auto deleting = run_.client.delete_schedule(std::move(request));
  base::Result<proto::ScheduleDeleted> deleted = co_await std::move(deleting);
  if (!deleted)
    co_return std::unexpected(ToolError::internal("schedules(action=delete): " + deleted.error().display()));
  co_return "Deleted schedule " + deleted->id() + ".";
}

}  // namespace agent::tools::integrations
