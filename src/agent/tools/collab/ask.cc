/*
 * Turns the model's questions into one AskUser card and hands that card to the shared pause step.
 * A call runs through validate_ask_args, which trims and checks the list, then builds a proto
 * request and a JSON copy of the same questions, and ends in ask_card_and_pause, whose result is
 * returned as it comes. The question limit is kept in the tool object, so the schema shown to the
 * model and the check inside call use one number. Nothing is sent until the whole list has passed.
 */
#include "agent/tools/collab/ask.h"

#include <utility>

#include "base/json.h"
#include "base/utf8.h"

namespace agent::tools::collab {
namespace {

// This text is the same for each question limit; the limit of one instance reaches the model
// through shared_schema. collab_test.cc holds a second copy, compared byte for byte along with its
// size, so a change here needs the same change there.
constexpr std::string_view kAskDescription =
    "Ask the user one or more clarifying questions and pause until they answer all of them. Use **only when "
    "blocked** — missing information would make the next action wrong in a hard-to-undo way (e.g. disambiguate "
    "multiple concrete resources discovery cannot separate, pick between irreversible approaches). Do **not** "
    "use this for polite confirmation, optional preferences with a good default, or information already present "
    "in the conversation or a prior tool/ask result.\n\n**Never re-ask or confirm.** If the user already "
    "answered (in chat or a previous `ask`), treat that answer as final. Do not open another pause to verify, "
    "restate options, or ask \"are you sure?\".\n\nPrefer `single_select` or `multi_select` whenever you "
    "can offer a finite list of options; use `text` only when freeform input is genuinely required. Use `single_select` "
    "when exactly one option applies; use `multi_select` when the user may pick several. When several independent "
    "clarifications are needed, put them in one `questions` array (up to 5) instead of one overloaded select "
    "or sequential asks.\n\n**Integration resources (critical):** Do **not** use `kind = \"text\"` to ask "
    "for opaque IDs (page_id, database_id, baseId, channel_id, fileId, spreadsheet ID, etc.) or for schema "
    "field/property/column names that can be discovered via `load_skill` + `run_tool` (list/search/get-schema/retrieve). "
    "Discover first, then ask with select options labeled by **human name** (or real property names from "
    "the schema). Free-text is only OK when discovery returned nothing/errored, or the value is genuinely "
    "open-ended content (e.g. a message body). Prefer discover → single_select over multi-question free-text "
    "questionnaires about integration structure.\n\nEach question: `kind = \"single_select\"` requires exactly "
    "one option from `options`; `kind = \"multi_select\"` allows any number of options from `options`; `kind "
    "= \"text\"` is freeform and `options` must be empty. Set `allow_custom = true` when the user should "
    "be able to type something outside the listed options. The tool blocks the run until the user responds "
    "— only ask when the answer is genuinely needed to continue.";

constexpr std::string_view kOneQuestion = "Exactly one question. Prefer select kinds with likely answers as options.";

// A limit of 1 gets its own sentence, because the general text talks of batching several
// questions. With 5 the result contains "(max 5)".
std::string questions_description(uint32_t max) {
  if (max == 1) return std::string(kOneQuestion);
  return "One or more questions to ask in a single pause (max " + std::to_string(max) +
         "). Prefer select kinds; batch related clarifications here.";
}

// The questions as the paused event shows the call's arguments.
std::string arguments_text(const std::vector<AskQuestionArgs>& questions) {
  // Runs on validated questions, so `question` and `kind` are already trimmed. Keys come out in
  // the order they are assigned, and allow_custom is written even when the model left it out. The
  // paused event is tested against this exact text, so reordering the assignments changes visible
  // output.
  base::Json list = base::Json::array();
  for (const AskQuestionArgs& q : questions) {
    base::Json item = base::Json::object();
    item["question"] = q.question;
    item["kind"] = q.kind;
    item["options"] = q.options;
    item["allow_custom"] = q.allow_custom;
    list.push_back(std::move(item));
  }
  base::Json arguments = base::Json::object();
  arguments["questions"] = std::move(list);
  return base::to_compact(arguments);
}

}  // namespace

// Built once, on first use, and shared by reference afterwards. `question` and `kind` must be
// present when the arguments are read. A missing `options` reads as an empty list, which
// validate_ask_args then judges by kind, while an explicit null is refused by the reader.
const Fields<AskQuestionArgs>& AskQuestionArgs::fields() {
  static const Fields<AskQuestionArgs> table =
      Fields<AskQuestionArgs>()
          .field("question", &AskQuestionArgs::question, "The question to ask the user. Keep it short and specific.")
          .field("kind", &AskQuestionArgs::kind,
                 Prop()
                     .enumerate({"single_select", "multi_select", "text"})
                     .describe("How the user should answer. Prefer single_select or multi_select when options are "
                               "known."))
          .field("options", &AskQuestionArgs::options,
                 Prop()
                     .items({{"type", "string"}})
                     .describe("Candidate answers. Required for single_select / multi_select; must be empty for "
                               "text."))
          .field("allow_custom", &AskQuestionArgs::allow_custom,
                 Prop().default_value(false).describe(
                     "If true, the user may type a custom answer in addition to / instead of the listed options."));
  return table;
}

// kRequiredList makes a missing `questions` a read error instead of an empty list. The item limits
// here only describe the schema: a list of 0 or 6 still gets through reading and is refused by
// validate_ask_args.
const Fields<AskArgs>& AskArgs::fields() {
  static const Fields<AskArgs> table = Fields<AskArgs>().field("questions", &AskArgs::questions,
                                                               Prop()
                                                                   .min_items(1)
                                                                   .max_items(kMaxQuestions)
                                                                   .describe(questions_description(kMaxQuestions))
                                                                   .items(AskQuestionArgs::fields().schema()),
                                                               kRequiredList);
  return table;
}

// Takes the list by value, edits it in place and gives the same list back. Checking goes in list
// order and stops at the first failure, so a later mistake is not reported until the earlier one
// is gone.
std::expected<std::vector<AskQuestionArgs>, ToolError> validate_ask_args(std::vector<AskQuestionArgs> questions,
                                                                         uint32_t max_questions) {
  if (questions.empty()) return std::unexpected(ToolError::msg("questions must contain at least one question"));
  if (questions.size() > max_questions) {
    return std::unexpected(ToolError::msg("questions must contain at most " + std::to_string(max_questions) +
                                          " questions; ask the rest later"));
  }
  for (size_t i = 0; i < questions.size(); ++i) {
    AskQuestionArgs& q = questions[i];
    // The position counts from zero, so a fault in the second question is reported as
    // questions[1].
    const std::string at = "questions[" + std::to_string(i) + "]";
    // Trimming comes before the checks, so a question of blanks counts as missing and "
    // single_select " is accepted. Options are left as given: " a " and "a" stay two choices.
    q.question = std::string(base::trim(q.question));
    q.kind = std::string(base::trim(q.kind));
    if (q.question.empty()) return std::unexpected(ToolError::msg(at + ".question is required"));
    // Kinds are compared with exact letter case, so "Text" falls through to the last branch and is
    // refused.
    if (q.kind == "text") {
      if (!q.options.empty()) return std::unexpected(ToolError::msg(at + ".options must be empty when kind = text"));
    } else if (q.kind == "single_select" || q.kind == "multi_select") {
      // allow_custom does not lift this rule: a select kind needs at least one listed option even
      // when the user may type an answer.
      if (q.options.empty()) {
        return std::unexpected(ToolError::msg(at + ".options must be a non-empty list when kind = " + q.kind));
      }
    } else {
      return std::unexpected(
          ToolError::msg(at + ".kind must be one of single_select, multi_select, text; got " + q.kind));
    }
  }
  return questions;
}

std::string_view AskTool::description() const { return kAskDescription; }

// Edits a copy of the table's schema, so the static table keeps kMaxQuestions for other instances.
// An instance with limit 1 shows maxItems 1 and the "Exactly one question" text.
llm::SharedSchema AskTool::shared_schema() const {
  base::Json schema = AskArgs::fields().schema();
  // A reference into `schema`, so both edits have to be done before `schema` is moved away below.
  base::Json& questions = schema["properties"]["questions"];
  questions["maxItems"] = max_questions_;
  questions["description"] = questions_description(max_questions_);
  return llm::make_schema(std::move(schema));
}

runtime::Task<ToolResult> AskTool::call(AskArgs args, llm::ToolCallContext) {
  auto valid = validate_ask_args(std::move(args.questions), max_questions_);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  // Refers into `valid`, which lives in the coroutine frame until the call ends. Validation
  // refused an empty list, which is what makes front() below valid.
  const std::vector<AskQuestionArgs>& questions = *valid;

  proto::AskUserRequest request;
  const AskQuestionArgs& first = questions.front();
  // The first question goes out twice: in the request's own fields and again as the first entry of
  // `questions`. Three questions therefore give three entries, not two.
  request.set_question(first.question);
  request.set_kind(first.kind);
  for (const std::string& option : first.options) request.add_options(option);
  request.set_allow_custom(first.allow_custom);
  for (const AskQuestionArgs& q : questions) {
    *request.add_questions() = question_item(q.question, q.kind, q.options, q.allow_custom);
  }
  CardCall call;
  call.tool_name = "ask";
  // Has to agree with the card, so it is made from the same validated list and not from the raw
  // arguments.
  call.tool_arguments = arguments_text(questions);
  // Errors start with "ask_user" while the event names the tool "ask", so a failure reads
  // "ask_user: unexpected status paused".
  call.failure_prefix = "ask_user";
  call.checkpoint_warning = kAskCheckpointWarning;
  auto asking = ask_card_and_pause(std::move(request), run_, std::move(call));
  co_return co_await std::move(asking);
}

}  // namespace agent::tools::collab
