/*
 * Keeps a session's rows, summaries and running token estimate in step as the conversation grows.
 * New rows and loaded summaries are counted with the same tokenizer and added to one saturating
 * total, while the history copy rebuilds that total from its rows alone. The transcript is tied to
 * whichever row is last when it is set, so a run's rows must be appended before its transcript is
 * stored.
 */
#include "session/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/ids.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "tokenizer/o200k.h"

namespace session {

std::string_view role_text(MessageRole role) {
  switch (role) {
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::System: return "system";
    case MessageRole::Skill: return "skill";
    case MessageRole::ToolCall: return "tool_call";
    case MessageRole::ToolResult: return "tool_result";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the switch
  // has no default.
  return "user";
}

std::optional<MessageRole> parse_role(std::string_view text) {
  // Matching goes through role_text, so the spellings live in one place. A new role has to be
  // added to this list as well as to the switch, or its text will not parse.
  for (MessageRole role : {MessageRole::User, MessageRole::Assistant, MessageRole::System, MessageRole::Skill,
                           MessageRole::ToolCall, MessageRole::ToolResult}) {
    if (text == role_text(role)) return role;
  }
  return std::nullopt;
}

std::string format_rfc3339(base::WallTime t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = since_epoch - secs;
  // duration_cast truncates toward zero, so a time before the epoch leaves a negative remainder.
  // For -0.25 s this turns 0 s and -250 ms into -1 s and 750 ms, printed as
  // 1969-12-31T23:59:59.750+00:00.
  if (nanos.count() < 0) {
    secs -= seconds(1);
    nanos += seconds(1);
  }
  const sys_seconds whole(secs);
  // floor rounds down even before the epoch, which keeps the time of day below non-negative.
  const auto day = floor<days>(whole);
  const year_month_day ymd(day);
  const hh_mm_ss hms(whole - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  const long long ns = nanos.count();
  if (ns != 0) {
    // The coarsest unit that loses nothing wins: 120000000 ns prints as .120, while 123456000 ns
    // needs .123456. The zero padding keeps the leading digits of small fractions.
    if (ns % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now(const base::Clock& clock) { return format_rfc3339(clock.wall_now()); }

uint64_t Session::estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  return tokenizer::count_tokens(text);
}

void Session::add_message(MessageRole role, std::string content, std::string user_id, const base::Clock& clock) {
  // Counted before the content is moved into the row, after which the parameter no longer holds
  // the text.
  const uint64_t tokens = estimate_tokens(content);
  SessionMessage message;
  message.id = base::new_uuid_v4();
  message.content = std::move(content);
  message.created_at = rfc3339_now(clock);
  message.user_id = std::move(user_id);
  message.estimated_tokens = tokens;
  message.role = role;
  messages.push_back(std::move(message));
  total_estimated_tokens = base::saturating_add(total_estimated_tokens, tokens);
  last_active_at = rfc3339_now(clock);
}

std::optional<std::string> Session::compacted_context() const {
  if (compactions.empty()) return std::nullopt;
  return compactions.back().summary;
}

Session Session::for_model_history(std::string_view message_id) const {
  Session copy = *this;
  if (message_id.empty() || messages.empty()) return copy;
  const auto answered = [&](const SessionMessage& m) { return m.id == message_id; };
  // Returning early keeps the total as it stands; the recount below would drop the summary tokens
  // it may include.
  if (std::none_of(messages.begin(), messages.end(), answered)) return copy;
  std::erase_if(copy.messages, answered);
  uint64_t total = 0;
  for (const SessionMessage& m : copy.messages) total = base::saturating_add(total, m.estimated_tokens);
  copy.total_estimated_tokens = total;
  return copy;
}

void Session::set_loaded_summary(std::string_view text, const base::Clock& clock) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return;
  const uint64_t tokens = estimate_tokens(trimmed);
  // Earlier summaries stay in the list and in the total; compacted_context reads the newest.
  compactions.push_back(Compaction{0, std::string(trimmed), rfc3339_now(clock)});
  total_estimated_tokens = base::saturating_add(total_estimated_tokens, tokens);
}

void Session::set_model_transcript(std::vector<llm::Message> model_messages) {
  if (messages.empty()) {
    model_transcript.reset();
    return;
  }
  // The row count and last id let a later run tell whether these messages still match the rows.
  model_transcript = ModelTranscript{std::move(model_messages), messages.back().id, messages.size()};
}

}  // namespace session
