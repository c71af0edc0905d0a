/*
 * Checks what the model wants to propose, packs it into a card with a question, and waits for the
 * user's answer. In the card tools, call passes the arguments to a plain checking function, which
 * returns either a ToolError or the content to show, and only then reaches ProposalCtx::propose. A
 * failed check therefore ends the call before a card appears. SaveProjectInstructionsTool shares
 * the text check but sends the result to the manager client itself. For suggest_action, the
 * in_project flag shapes the description, the schema and the checks, so those three must agree.
 */
#include "agent/tools/collab/proposals.h"

#include <set>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"

namespace agent::tools::collab {
namespace {

constexpr std::string_view kSaveSkillDescription =
    "Propose saving how a task is done as a skill for this workspace. The user sees a card with the skill "
    "and saves it themselves; you get back whether they did. A saved skill is listed for every later conversation "
    "in the workspace, which can `load_skill` it. Use it when the user teaches you a procedure, corrects "
    "how you did something and wants it done that way from now on, or asks you to remember how a task is "
    "done. Not for facts about people, one-off details, or a convention of one project (that is `update_project_instructions`). "
    "Proposing under an existing name replaces that skill. Write `instructions` as steps someone with none "
    "of this conversation could follow: what to do, in what order, with the names, paths and checks that "
    "matter.";

constexpr std::string_view kUpdateProjectInstructionsDescription =
    "Propose new standing instructions for this project: conventions every conversation here should follow "
    "(where files go, how reports are formatted, what to check before finishing). The user sees a card with "
    "the text and accepts it themselves; you get back whether they did. Use it when the user tells you how "
    "things are done in this project and wants it remembered. Pass the complete text: it replaces what is "
    "there. Start from the project instructions in your prompt, if any, and change only what is needed. Keep "
    "it short and specific.";

constexpr std::string_view kSaveProjectInstructionsDescription =
    "Save this project's standing instructions: what every agent in this project should know and follow. "
    "It saves right away and replaces what is there, so pass the complete text. Save only a draft the user "
    "has seen and agreed to.";

// The description is put together from this piece and the next two with no separator added, so
// this one and the thread piece must keep their trailing space.
constexpr std::string_view kSuggestActionFirst =
    "Suggest a change to who is in a channel or project, a new channel, or a project thread for a task. The "
    "user sees a card and makes the change themselves with one click, under their own account; you get back "
    "whether they did. Nothing changes until they accept, and you cannot make these changes yourself. add_channel_members: "
    "add people to a channel the user is in (channel_id from `channels` action=list). create_channel: a new "
    "channel with a title, an optional description and optional people to add; the user who accepts is added "
    "too. add_project_members: add people to this project. ";

constexpr std::string_view kSuggestActionThreads =
    "start_thread: when the user asks for a complex task (multi-step work, code, research, anything that "
    "needs a project's files or a long run), suggest a project thread for it instead of doing it here. Give "
    "a short title and the task: the complete brief for the thread's agent, which sees nothing of this chat. "
    "The user picks the project and the thread's agent does the work there; do not also do it here. ";

constexpr std::string_view kSuggestActionLast =
    "user_ids are user_id values from `workspace` action=people (or members), never names or emails. Use "
    "it when the user asks for one of these changes; one suggestion at a time, and do not repeat one they "
    "declined.";

// The number is typed out here and in the other error texts below, so a changed limit constant
// needs its message changed too.
constexpr std::string_view kInstructionsLimit = "instructions must be 1 to 10000 characters";
constexpr std::string_view kSaved = "Saved. The project's agents now follow these instructions.";

// One or more pieces of a to z and 0 to 9, joined by single hyphens.
bool valid_skill_name(std::string_view name) {
  // Counting bytes is enough, since a name that passes holds only one-byte characters.
  if (name.empty() || name.size() > kSkillNameMaxBytes) return false;
  // True while the current piece has no character yet. Starting true refuses a leading hyphen, the
  // test at each hyphen refuses a double one, and the final return refuses a trailing one. For
  // "a--b": a clears it, the first hyphen sets it, the second finds it set and fails.
  bool piece_empty = true;
  for (const char c : name) {
    if (c == '-') {
      if (piece_empty) return false;
      piece_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

// Absent and blank both become the empty string, so callers need only test empty().
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(base::trim(*text)) : std::string();
}

// Arguments of the paused event: what the card is about, not its content.
std::string card_summary(const proto::AskUserCard& card) {
  base::Json summary = base::Json::object();
  summary["kind"] = card.kind();
  // Empty for the kinds whose card has no title, such as project_instructions and project_members.
  // A skill gives {"kind":"skill","name":"weekly-sales-report"}.
  summary["name"] = card.title();
  return base::to_compact(summary);
}

}  // namespace

runtime::Task<ToolResult> ProposalCtx::propose(std::string tool_name, std::string question,
                                               proto::AskUserCard card) const {
  // Every proposal gets these same two options, whatever its kind, so the outcome reads "Saved"
  // even for an added person or a started thread.
  proto::AskUserRequest request = single_select_card(question, {"Saved", "Skip"});
  // Must come before the card is moved into the request, because the summary is read from it.
  CardCall call = card_call(std::move(tool_name), card_summary(card));
  *request.mutable_card() = std::move(card);
  auto asking = ask_card_and_pause(std::move(request), run_, std::move(call));
  co_return co_await std::move(asking);
}

// The four fields mean different things by kind. The title holds a skill name, a channel id, a new
// channel's name or a thread title; the body holds instructions, a task, or user ids one per line.
// Whatever reads a card has to go by kind first.
proto::AskUserCard make_card(std::string kind, std::string title, std::string description, std::string body) {
  proto::AskUserCard card;
  card.set_kind(std::move(kind));
  card.set_title(std::move(title));
  card.set_description(std::move(description));
  card.set_body(std::move(body));
  return card;
}

// save_skill

const Fields<SaveSkillArgs>& SaveSkillArgs::fields() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const Fields<SaveSkillArgs> table =
      Fields<SaveSkillArgs>()
          .field("name", &SaveSkillArgs::name, "Short lowercase name with hyphens, e.g. \"weekly-sales-report\".")
          .field("description", &SaveSkillArgs::description,
                 "One line saying when to use the skill. It is what later conversations see in the list.")
          .field("instructions", &SaveSkillArgs::instructions, "The full procedure, in markdown.");
  return table;
}

// Checks name, description and instructions in that order and reports only the first failure. It
// shows nothing itself, so it can be called without a run.
std::expected<Proposal, ToolError> skill_proposal(const SaveSkillArgs& args) {
  const std::string name(base::trim(args.name));
  if (!valid_skill_name(name)) {
    return std::unexpected(ToolError::msg("invalid name " + base::quoted_literal(name) +
                                          ": use up to 64 lowercase letters, digits and hyphens"));
  }
  // Whitespace is collapsed before the length check, so the limit applies to the text that goes on
  // the card and not to extra spacing the model sent.
  std::string description = base::collapse_whitespace(args.description);
  if (description.empty() || base::count_scalars(description) > kSkillDescriptionMaxChars) {
    return std::unexpected(ToolError::msg("description must be one line of at most 300 characters"));
  }
  const std::string instructions(base::trim(args.instructions));
  // Lengths here are counted in Unicode scalars, not bytes: a two-byte letter such as é uses up
  // one of the 20000.
  if (instructions.empty() || base::count_scalars(instructions) > kSkillInstructionsMaxChars) {
    return std::unexpected(ToolError::msg("instructions must be 1 to 20000 characters"));
  }
  // The name is copied into both the question and the card, while the description is moved because
  // nothing needs it afterwards.
  return Proposal{"Save the skill \"" + name + "\" for this workspace?",
                  make_card("skill", name, std::move(description), instructions)};
}

std::string_view SaveSkillTool::description() const { return kSaveSkillDescription; }

runtime::Task<ToolResult> SaveSkillTool::call(SaveSkillArgs args, llm::ToolCallContext) {
  auto proposal = skill_proposal(args);
  if (!proposal) co_return std::unexpected(std::move(proposal.error()));
  // The string must match name(), as it identifies the tool in the paused call.
  auto proposing = ctx_.propose("save_skill", std::move(proposal->question), std::move(proposal->card));
  co_return co_await std::move(proposing);
}

// Project instructions

const Fields<ProjectInstructionsArgs>& ProjectInstructionsArgs::fields() {
  // Two tools use this table. The wording suits the one that proposes a change;
  // SaveProjectInstructionsTool::shared_schema replaces it for the other.
  static const Fields<ProjectInstructionsArgs> table =
      Fields<ProjectInstructionsArgs>().field("instructions", &ProjectInstructionsArgs::instructions,
                                              "The full project instructions after the change, in markdown.");
  return table;
}

// Both instruction tools go through this check, so a text that one accepts is never too long for
// the other. The result is an owned copy and does not depend on the argument's lifetime.
std::expected<std::string, ToolError> checked_instructions(std::string_view instructions) {
  std::string text(base::trim(instructions));
  if (text.empty() || base::count_scalars(text) > kProjectInstructionsMaxChars) {
    return std::unexpected(ToolError::msg(std::string(kInstructionsLimit)));
  }
  return text;
}

std::string_view ProjectInstructionsTool::description() const { return kUpdateProjectInstructionsDescription; }

runtime::Task<ToolResult> ProjectInstructionsTool::call(ProjectInstructionsArgs args, llm::ToolCallContext) {
  auto text = checked_instructions(args.instructions);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto proposing = ctx_.propose("update_project_instructions", "Update this project's instructions?",
                                make_card("project_instructions", "", "", std::move(*text)));
  co_return co_await std::move(proposing);
}

std::string_view SaveProjectInstructionsTool::description() const { return kSaveProjectInstructionsDescription; }

llm::SharedSchema SaveProjectInstructionsTool::shared_schema() const {
  // A local copy, so the new description below does not reach the static table or the schema of
  // update_project_instructions.
  base::Json schema = ProjectInstructionsArgs::fields().schema();
  schema["properties"]["instructions"]["description"] = "The full project instructions, in markdown.";
  return llm::make_schema(std::move(schema));
}

runtime::Task<ToolResult> SaveProjectInstructionsTool::call(ProjectInstructionsArgs args, llm::ToolCallContext) {
  auto text = checked_instructions(args.instructions);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The session names the project whose instructions these are.
  proto::SetProjectInstructionsRequest request;
  request.set_session_id(session_id_);
  request.set_instructions(std::move(*text));
  // No card and no question: the write starts here, and the model hears of success only after the
  // awaited call has returned without an error.
  auto saving = client_.set_project_instructions(std::move(request));
  auto saved = co_await std::move(saving);
  if (!saved) {
    co_return std::unexpected(
        ToolError::internal("could not save the project instructions: " + saved.error().to_string()));
  }
  co_return std::string(kSaved);
}

// suggest_action

const Fields<SuggestActionArgs>& SuggestActionArgs::fields() {
  static const Fields<SuggestActionArgs> table =
      Fields<SuggestActionArgs>()
          .field("action", &SuggestActionArgs::action,
                 Prop().enumerate({"add_channel_members", "create_channel", "add_project_members", "start_thread"}))
          .field("channel_id", &SuggestActionArgs::channel_id, "action=add_channel_members. The channel's id.")
          .field(
              "title", &SuggestActionArgs::title,
              Prop()
                  .max_length(kTitleMaxChars)
                  .describe("action=create_channel: the new channel's name. action=start_thread: the thread's title."))
          .field("description", &SuggestActionArgs::description,
                 Prop()
                     .max_length(kActionDescriptionMaxChars)
                     .describe("action=create_channel. Optional: what the channel is for."))
          .field("user_ids", &SuggestActionArgs::user_ids,
                 Prop()
                     .items({{"type", "string"}})
                     .max_items(kMaxPeople)
                     .describe("The people to add. Required for add_channel_members and add_project_members."))
          .field("task", &SuggestActionArgs::task,
                 Prop()
                     .max_length(kTaskMaxChars)
                     .describe("action=start_thread. The task, sent as the thread's first message."));
  return table;
}

// Keeps the first occurrence of each id in the order given. {" u1 ", "", "u1", "u2"} becomes
// "u1\nu2". With required false, an empty list is a valid result and gives an empty string.
std::expected<std::string, ToolError> user_lines(const std::vector<std::string>& user_ids, bool required) {
  std::vector<std::string> kept;
  // The transparent comparator lets contains look up a string_view without building a string
  // first.
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : user_ids) {
    const std::string_view t = base::trim(id);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    kept.emplace_back(t);
  }
  if (required && kept.empty()) {
    return std::unexpected(
        ToolError::msg("user_ids is required: the user_id of each person, from `workspace` action=people"));
  }
  // Counted after blanks and repeats are dropped, so 27 entries with two repeats still pass as 25.
  if (kept.size() > kMaxPeople) return std::unexpected(ToolError::msg("at most 25 people per suggestion"));
  return base::join(kept, "\n");
}

// Expects the output of user_lines, where each line is one id. For "u1\nu2" the first newline is
// at 2, so the count is 1 and the scan resumes at 3; no further newline is found, the count
// becomes 2 and the loop ends. An empty string would give "0 people", but the callers here require
// at least one id.
std::string people(std::string_view lines) {
  size_t count = 0;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    ++count;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return count == 1 ? "1 person" : std::to_string(count) + " people";
}

std::expected<Proposal, ToolError> action_proposal(const SuggestActionArgs& args, bool in_project) {
  // Case and outer spaces are forgiven: " Create_Channel " selects create_channel.
  const std::string action = base::to_lower_ascii(base::trim(args.action));
  // A lambda, so the title is checked only in the two branches that use one; a missing title does
  // not fail a call that adds members.
  auto title = [&]() -> std::expected<std::string, ToolError> {
    std::string t = trimmed(args.title);
    if (t.empty() || base::count_scalars(t) > kTitleMaxChars) {
      return std::unexpected(ToolError::msg("title must be 1 to 80 characters"));
    }
    return t;
  };
  if (action == "add_channel_members") {
    std::string channel = trimmed(args.channel_id);
    if (channel.empty() || base::count_scalars(channel) > kChannelIdMaxChars) {
      return std::unexpected(ToolError::msg("channel_id is required; get it from `channels` action=list"));
    }
    auto lines = user_lines(args.user_ids, true);
    if (!lines) return std::unexpected(std::move(lines.error()));
    // The braces fix the order of evaluation from left to right, so people() reads the ids before
    // they are moved into the card. Calling a function with the same two arguments would not
    // promise that.
    return Proposal{"Add " + people(*lines) + " to the channel?",
                    make_card("channel_members", std::move(channel), "", std::move(*lines))};
  }
  if (action == "create_channel") {
    auto name = title();
    if (!name) return std::unexpected(std::move(name.error()));
    std::string description = trimmed(args.description);
    // Only the upper bound is checked, because an empty description is allowed here.
    if (base::count_scalars(description) > kActionDescriptionMaxChars) {
      return std::unexpected(ToolError::msg("description must be at most 300 characters"));
    }
    // People are optional for a new channel, so the card's body may be empty.
    auto lines = user_lines(args.user_ids, false);
    if (!lines) return std::unexpected(std::move(lines.error()));
    return Proposal{"Create this channel?",
                    make_card("channel_create", std::move(*name), std::move(description), std::move(*lines))};
  }
  if (action == "add_project_members") {
    // The card carries no project id, so this action makes sense only when the chat itself belongs
    // to a project.
    if (!in_project) return std::unexpected(ToolError::msg("this chat has no project to add members to"));
    auto lines = user_lines(args.user_ids, true);
    if (!lines) return std::unexpected(std::move(lines.error()));
    return Proposal{"Add " + people(*lines) + " to this project?",
                    make_card("project_members", "", "", std::move(*lines))};
  }
  if (action == "start_thread") {
    // Refused here as well as left out of the schema and the description, so the rule holds even
    // if the model names the action anyway.
    if (in_project) {
      return std::unexpected(
          ToolError::msg("you are already in a project: start_thread is for channels and direct messages"));
    }
    auto name = title();
    if (!name) return std::unexpected(std::move(name.error()));
    std::string task = trimmed(args.task);
    if (task.empty() || base::count_scalars(task) > kTaskMaxChars) {
      return std::unexpected(ToolError::msg("task is required, at most 10000 characters"));
    }
    // The task becomes the card's body unchanged apart from trimming. Nothing from the chat is
    // added, so it has to be complete by itself.
    return Proposal{"Start a project thread for this task?",
                    make_card("project_thread", std::move(*name), "", std::move(task))};
  }
  // An empty action ends up here too, and the quoted value is the trimmed, lowercased one.
  return std::unexpected(ToolError::msg("invalid action " + base::quoted_literal(action) +
                                        ": use add_channel_members, create_channel, add_project_members or "
                                        "start_thread"));
}

// Called from the default initializer of description_, which reads in_project_. That works because
// in_project_ is declared before description_ and so is set first. Storing the text in the tool
// also gives description() something lasting to return a view of.
std::string SuggestActionTool::description_for(bool in_project) {
  std::string text(kSuggestActionFirst);
  if (!in_project) text += kSuggestActionThreads;
  text += kSuggestActionLast;
  return text;
}

llm::SharedSchema SuggestActionTool::shared_schema() const {
  base::Json schema = SuggestActionArgs::fields().schema();
  // Index 3 is start_thread, the last entry of the enum in SuggestActionArgs::fields(). The erase
  // acts on this call's own copy, so tools outside a project still offer it.
  if (in_project_) schema["properties"]["action"]["enum"].erase(3);
  return llm::make_schema(std::move(schema));
}

runtime::Task<ToolResult> SuggestActionTool::call(SuggestActionArgs args, llm::ToolCallContext) {
  // Uses the same flag as the schema and the description, fixed when the tool was constructed.
  auto proposal = action_proposal(args, in_project_);
  if (!proposal) co_return std::unexpected(std::move(proposal.error()));
  auto proposing = ctx_.propose("suggest_action", std::move(proposal->question), std::move(proposal->card));
  co_return co_await std::move(proposing);
}

}  // namespace agent::tools::collab
