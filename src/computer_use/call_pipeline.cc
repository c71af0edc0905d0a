/*
 * Carries one desktop tool call from its name and raw arguments to the text the model reads. A
 * call enters through call_tool, which asks for approval, or through call_approved with a proof in
 * hand; both end in run_stages, which fills a CallState stage by stage and hands it to
 * shape_result. A transport failure or a refusal ends the call early as an error, while a tool
 * failure reported by the host travels on as a result and is shaped like a success, with hints.
 * The stages share the host's tables: sessions, snapshots, fingerprints, image sizes and capture
 * hashes left by one call steer the next. Order matters, since the baseline must precede the host
 * call and the tables must be refreshed before the text is rewritten from them.
 */
#include "computer_use/call_pipeline.h"

#include <array>
#include <utility>

#include "base/utf8.h"
#include "computer_use/appendix.h"
#include "computer_use/args.h"
#include "computer_use/effect.h"
#include "computer_use/host_connection.h"
#include "computer_use/host_listing.h"
#include "computer_use/json_readings.h"
#include "computer_use/predicates.h"
#include "computer_use/recovery.h"
#include "computer_use/targeting.h"
#include "computer_use/tool_notes.h"
#include "computer_use/vision.h"
#include "mcp/desktop_catalogs.h"
#include "telemetry/log.h"

namespace computer_use {
namespace {

const telemetry::Logger log{"agent::tools::mcp::computer_http"};

constexpr std::string_view kDefaultSession = "nivra-computer";
// A limit on remembered surfaces, not on captures: a repeated surface overwrites its own entry,
// and a new one arriving at 64 empties the table first.
constexpr size_t kMaxCaptureHashes = 64;
// The digests of the structured content, in the order they are appended.
using Appendix = std::optional<std::string> (*)(const base::Json*);
// Each formatter is called with a null pointer when the result has no structured content, and on
// failed results too, so one added here must cope with both. Returning nullopt leaves the text as
// it is.
constexpr std::array<Appendix, 3> kAppendices = {
    format_structured_windows_appendix, format_structured_elements_appendix, format_structured_browser_appendix};
constexpr std::string_view kScreenshotUnchangedNote =
    "Pixel-identical to the previous capture of this surface — nothing on screen moved since then. If you were "
    "waiting on a load or a click to take effect, it has not happened yet: wait (with pid + window_id) before "
    "looking again.";

// The text of a "tools/call" result for the model: the rendered content, or
// the whole result when that gives nothing.
std::string result_text(const base::Json& result, const mcp::ContentRenderer& render) {
  if (result.is_object()) {
    const base::Json* content = base::get_array(result, "content");
    if (content != nullptr) {
      std::vector<base::Json> items(content->begin(), content->end());
      // A null renderer is allowed; it yields empty text, which leads to the compact JSON of the
      // whole result below.
      std::string text = render ? render(items) : std::string();
      if (!text.empty()) return text;
    }
  }
  return base::to_compact(result);
}

// The "text" of the first content item of a result, or `fallback`.
std::string first_text(const base::Json& result, std::string_view fallback) {
  if (result.is_object()) {
    if (const base::Json* content = base::get_array(result, "content"); content && !content->empty()) {
      if (std::optional<std::string> text = base::get_string((*content)[0], "text")) return *text;
    }
  }
  return std::string(fallback);
}

// A missing "isError", or a result that is not an object, counts as success; only an explicit true
// makes a failure.
bool result_is_error(const base::Json& result) {
  return result.is_object() && base::get_bool(result, "isError") == std::optional<bool>(true);
}

std::string debug_quoted(std::string_view text) { return base::quoted_literal(text); }

// ---- the stages of one call ----

// The arguments after shaping, with the note of a remapped cell click.
struct ShapedArguments {
  base::Json arguments;
  std::optional<std::string> note;
};

// The window whose change the call is judged by, and how it looked before.
struct EffectBaseline {
  // Empty when the call is not judged at all. A key with an empty `before` is still judged:
  // shape_result then observes the window without an earlier look to compare.
  std::optional<WindowKey> key;
  std::optional<WindowFingerprint> before;
};

// What one call carries from stage to stage.
struct CallState {
  std::string bare;
  // The session stage still writes "session" into these after shaping, so the baseline, the host
  // call and the ladder see the completed set.
  base::Json arguments;  // as shaped and sent
  std::optional<std::string> shaping_note;
  std::optional<std::string> session_note;
  EffectBaseline baseline;
  // The host's first answer, or whatever the click ladder ended with in its place.
  base::Json result;                  // the host's result that counts
  std::vector<std::string> attempts;  // of the click ladder
};

// Argument shaping: element tokens, scroll defaults, element addressing,
// the click safety check, the cell remap and the pixel scaling, each on the
// result of the one before.
base::Result<ShapedArguments> shape_arguments(HostTables& tables, const std::string& bare, base::Json arguments) {
  TRY_ASSIGN(arguments, sanitize_element_token_args(std::move(arguments)));
  if (bare == "scroll") arguments = apply_scroll_defaults(std::move(arguments));
  // Comes before the safety check so that the check judges the arguments with their element
  // addressing filled in.
  TRY_ASSIGN(arguments, enrich_element_addressing(tables, std::move(arguments)));
  // A drag is checked like a click but skips the cell remap below, which is for clickish actions
  // alone.
  if (is_clickish_action(bare) || bare == "drag") {
    if (std::optional<std::string> refusal = enforce_click_safety(tables, bare, arguments)) {
      return base::fail(std::move(*refusal));
    }
  }
  ShapedArguments shaped;
  if (is_clickish_action(bare)) {
    auto [remapped, note] = remap_unlabeled_cell_click(tables, std::move(arguments));
    arguments = std::move(remapped);
    shaped.note = std::move(note);
  }
  // Runs last, and once per call: the checks and the remap above work on the coordinates as the
  // model gave them, and a second pass would scale pixels that are already native.
  shaped.arguments = scale_model_pixels_to_native(tables, bare, std::move(arguments));
  return shaped;
}

// The trimmed "session" string of object arguments, when not blank.
std::optional<std::string> named_session(const base::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  std::optional<std::string> given = base::get_string(arguments, "session");
  if (!given) return std::nullopt;
  std::string session(base::trim(*given));
  if (session.empty()) return std::nullopt;
  return session;
}

// Whether a failed "start_session" reply means the session runs anyway.
bool already_started(const base::Json& reply) {
  // Matching is on lowercased text, so "Session Already active" counts as running. The fallback
  // contains none of the three words, so a reply without text stays a failure.
  const std::string lower = base::to_lower_ascii(first_text(reply, "start_session failed"));
  return lower.find("already") != std::string::npos || lower.find("refreshed") != std::string::npos ||
         lower.find("idempotent") != std::string::npos;
}

// Starts the driver session on the host unless it was started already.
runtime::Task<base::Result<void>> ensure_driver_session(std::shared_ptr<ComputerCallPipeline> self,
                                                        std::string session) {
  // The name is booked only after the start has been awaited, so two overlapping calls can both
  // get past this test and both send a start. The second is still fine if the host replies that
  // the session already exists, because already_started accepts that.
  if (self->host().tables().driver_sessions.contains(session)) co_return base::Result<void>{};
  base::Json start = base::Json::object();
  start["session"] = session;
  start["capture_scope"] = "auto";
  auto starting = self->attempt_call("start_session", std::move(start));
  CO_TRY_ASSIGN(base::Json started, co_await std::move(starting));
  // Transport failures have already returned above; this handles an answer in which the host
  // itself reports an error.
  if (result_is_error(started) && !already_started(started)) {
    co_return base::fail("start_session failed: " + first_text(started, "start_session failed"));
  }
  // Reached only on success, so a failed start is tried again by the next browser action in that
  // session.
  self->host().tables().driver_sessions.insert(std::move(session));
  co_return base::Result<void>{};
}

// The driver session: a browser action runs in the model's session or in
// the default one, started when needed (the note says so); the sessions the
// model starts and ends itself are booked before the host answers.
runtime::Task<base::Result<std::optional<std::string>>> with_browser_session(std::shared_ptr<ComputerCallPipeline> self,
                                                                             std::string bare, base::Json* arguments) {
  if (!needs_auto_session(bare)) {
    // Forgetting an ended session makes the next browser action that names it start it again;
    // booking a started one spares a second start. A blank or missing name books nothing.
    if (bare == "end_session" || bare == "start_session") {
      if (std::optional<std::string> session = named_session(*arguments)) {
        if (bare == "end_session") {
          self->host().tables().driver_sessions.erase(*session);
        } else {
          self->host().tables().driver_sessions.insert(*session);
        }
      }
    }
    co_return std::optional<std::string>();
  }
  std::optional<std::string> note;
  // A blank name counts as none: "  " gives the default session and a note, while " work " gives
  // "work" and no note.
  std::optional<std::string> session = named_session(*arguments);
  if (!session) {
    session = std::string(kDefaultSession);
    note = "Nivra injected session=" + debug_quoted(*session) + " (auto-started if needed).";
  }
  auto ensuring = ensure_driver_session(self, *session);
  CO_TRY(co_await std::move(ensuring));
  // Written back even when the model named the session, so that the host receives the trimmed
  // name, the same one that was started and booked.
  if (arguments->is_object()) (*arguments)["session"] = *session;
  co_return note;
}

// The effect baseline of a mutating action on a known window: a fingerprint
// stored in the last 5 seconds saves a host read.
runtime::Task<EffectBaseline> effect_baseline(std::shared_ptr<ComputerCallPipeline> self, std::string bare,
                                              base::Json arguments) {
  EffectBaseline baseline;
  // Without a key in the baseline, shape_result later skips the effect observation, so this one
  // test switches off both halves of the check.
  if (!is_mutating_action(bare) || !env_flag_enabled("NIVRA_COMPUTER_EFFECT_CHECK")) co_return baseline;
  baseline.key = effect_target_key(arguments);
  if (!baseline.key) co_return baseline;
  baseline.before = stored_fingerprint(self->host(), *baseline.key);
  if (!baseline.before) {
    // Must finish before the action is sent; a read taken afterwards would already show the change
    // it is meant to reveal.
    auto fetching = fetch_fingerprint(self->host(), *baseline.key);
    baseline.before = co_await std::move(fetching);
  }
  co_return baseline;
}

// The automatic retries of a click the driver says did not land.
runtime::Task<LadderOutcome> climb_click_ladder(std::shared_ptr<ComputerCallPipeline> self, std::string bare,
                                                base::Json arguments, base::Json result) {
  // The empty attempts list tells shape_result that no retry took place, so no escalation record
  // is added.
  if (!env_flag_enabled("NIVRA_COMPUTER_AUTO_ESCALATE") || !is_clickish_action(bare)) {
    co_return LadderOutcome{std::move(result), {}};
  }
  // Retries go straight to the host through attempt_call, without shaping or approval being run
  // again. The captured pointer keeps the pipeline alive for as long as the ladder holds the
  // callback.
  AttemptCall attempt = [self](std::string name, base::Json args) {
    return self->attempt_call(std::move(name), std::move(args));
  };
  auto climbing = walk_click_ladder(std::move(attempt), std::move(bare), std::move(arguments), std::move(result));
  co_return co_await std::move(climbing);
}

// What a successful window, desktop or zoom read leaves in the tables: the
// snapshot, the vision sizes and the window's fingerprint. The window
// read's text loses its unlabeled cells.
std::string remember_reads(ComputerHttpMcpTransport& host, const std::string& bare, const base::Json* structured,
                           const base::Json* content, std::string text) {
  // The tables are filled from the structured content and the images, not from `text`, so
  // scrubbing the text loses nothing that later calls look up.
  HostTables& tables = host.tables();
  if (bare == "get_window_state") {
    store_snapshot_cache(tables, structured);
    fill_snapshot_vision_from_content(tables, structured, content);
    text = scrub_unlabeled_axcell_markdown(text);
    if (structured != nullptr && structured->is_object()) {
      std::optional<int64_t> pid = json_i64_at(*structured, "pid");
      auto window = structured->find("window_id");
      std::optional<std::string> window_text =
          window == structured->end() ? std::nullopt : computer_use::window_key(&*window);
      // A window read lacking a whole-number pid or a usable window id stores no fingerprint,
      // since effect_baseline could not find it again by key.
      if (pid && window_text) {
        if (std::optional<WindowFingerprint> fp = fingerprint_from_structured(structured)) {
          store_fingerprint(host, WindowKey{*pid, *window_text}, std::move(*fp));
        }
      }
    }
  }
  // Desktop and zoom sizes are kept apart, so a zoom does not replace the sizes noted for the
  // whole desktop.
  if (bare == "get_desktop_state") cache_vision_dims(tables.desktop_vision_dims, structured, content);
  if (bare == "zoom") cache_vision_dims(tables.zoom_vision_dims, structured, content);
  return text;
}

// The digests of the structured content, then the screenshot sizes the
// model was shown in place of the native ones.
std::string append_digests(const HostTables& tables, const std::string& bare, bool is_error,
                           const base::Json* structured, std::string text) {
  // Runs for failed results as well; the size rewrite below is limited to successful reads.
  for (auto format : kAppendices) {
    if (std::optional<std::string> appendix = format(structured)) text = append_tool_notes(text, *appendix);
  }
  if (!is_error && (bare == "zoom" || bare == "get_desktop_state" || bare == "get_window_state")) {
    // Looks up sizes that remember_reads has just stored for this result, which is why that
    // function has to run first.
    if (std::optional<image::VisionDims> dims = vision_dims_for_rewrite(bare, tables, structured)) {
      text = rewrite_screenshot_dims_for_vision(text, *dims);
    }
  }
  return text;
}

// Marks a capture whose first image is byte for byte the last one of the
// same surface, and remembers this one.
std::string mark_unchanged_capture(HostTables& tables, const std::string& bare, const base::Json& arguments,
                                   const base::Json* content, std::string text) {
  std::optional<std::string> key = capture_hash_key(bare, &arguments);
  std::optional<uint64_t> hash = first_image_hash(content);
  // Without a surface key or an image there is nothing to compare, and the last remembered hash
  // stays in place.
  if (!key || !hash) return text;
  auto found = tables.capture_hashes.find(*key);
  // Captures of one surface hashing to 7, 7 and 9 leave the second marked and the first and third
  // unmarked, with 9 remembered.
  if (found != tables.capture_hashes.end() && found->second == *hash) {
    base::Json unchanged = base::Json::object();
    unchanged["value"] = true;
    unchanged["note"] = kScreenshotUnchangedNote;
    text = insert_tool_field(text, "screenshot_unchanged", unchanged);
  }
  // At 64 entries a 65th surface clears the table and is then stored alone, so the next capture of
  // each earlier surface goes unmarked once. A surface already in the table never triggers this.
  if (tables.capture_hashes.size() >= kMaxCaptureHashes && !tables.capture_hashes.contains(*key)) {
    tables.capture_hashes.clear();
  }
  tables.capture_hashes[*key] = *hash;
  return text;
}

// The host's result as the text the model sees, with the fields, notes and
// hints the agent adds, in their fixed order.
runtime::Task<mcp::ToolCallResult> shape_result(std::shared_ptr<ComputerCallPipeline> self, CallState call,
                                                mcp::ContentRenderer render) {
  ComputerHttpMcpTransport& host = self->host();
  // This reference, and the `structured` and `content` pointers below, look into `call`, which the
  // coroutine holds by value. They stay valid across the await as long as call.result is neither
  // moved nor reassigned.
  const base::Json& result = call.result;
  const bool is_error = result_is_error(result);
  // Made a JSON object first, because the steps below insert named fields into it.
  std::string text = ensure_json_object_text(result_text(result, render));
  const base::Json* structured =
      result.is_object() && result.contains("structuredContent") ? &result["structuredContent"] : nullptr;
  const base::Json* content = result.is_object() ? base::get_array(result, "content") : nullptr;
  // Failed reads leave the tables untouched, so later clicks are still resolved against the last
  // good snapshot.
  if (!is_error) text = remember_reads(host, call.bare, structured, content, std::move(text));
  text = append_digests(host.tables(), call.bare, is_error, structured, std::move(text));
  if (call.baseline.key) {
    if (is_error) {
      // A failed action may still have altered the window. Dropping the stored look makes the next
      // mutating action fetch a fresh one instead of comparing with a doubtful one.
      forget_fingerprint(host.tables(), *call.baseline.key);
    } else {
      auto observing = observe_effect(host, *call.baseline.key, std::move(call.baseline.before));
      base::Json effect = co_await std::move(observing);
      text = insert_tool_field(text, "nivra_effect", effect);
    }
  }
  // A failed call neither gets the mark nor replaces the remembered hash.
  if (!is_error) text = mark_unchanged_capture(host.tables(), call.bare, call.arguments, content, std::move(text));
  // Runs on failures too, and reads the text as built so far, so moving it changes what it can
  // find.
  if (std::optional<base::Json> signals = extract_driver_effect_signals(structured, text)) {
    text = insert_tool_field(text, "cua_effect", *signals);
  }
  if (!is_error && structured != nullptr && structured->is_object()) {
    auto bg = structured->find("background_input");
    if (bg != structured->end() && !bg->is_null()) text = insert_tool_field(text, "background_input", *bg);
  }
  if (!call.attempts.empty()) text = insert_tool_field(text, "nivra_escalation", escalation_record(call.attempts));
  if (call.shaping_note) text = append_tool_notes(text, *call.shaping_note);
  if (call.session_note) text = append_tool_notes(text, *call.session_note);
  // Comes last because the hints are plain text added to the end, and they are chosen from the
  // finished text, notes included. Whether retries were made also shapes them.
  if (is_error) text += failed_result_hints(call.bare, text, !call.attempts.empty());
  co_return mcp::ToolCallResult{std::move(text), is_error};
}

}  // namespace

std::string strip_computer_prefix(std::string_view name) {
  if (std::optional<std::string> bare = mcp::computer_catalog::strip_prefix(name)) return *bare;
  return std::string(name);
}

std::shared_ptr<ComputerCallPipeline> ComputerCallPipeline::make(
    std::shared_ptr<computer_use::ComputerHttpMcpTransport> host, std::shared_ptr<AppApprover> approver) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // from the start, since approve and run_stages call shared_from_this.
  return std::shared_ptr<ComputerCallPipeline>(new ComputerCallPipeline(std::move(host), std::move(approver)));
}

runtime::Task<ApprovalOutcome> ComputerCallPipeline::approve(std::vector<PlannedStep> steps, bool stack,
                                                             std::string tool_arguments) {
  // Passing a shared pointer lets the approval stage keep the pipeline alive while it waits for an
  // answer.
  return run_approval_stage(shared_from_this(), approver_, std::move(steps), stack, std::move(tool_arguments));
}

// Checks neither allowlist nor approval, so callers must have done so where it matters. Success
// means that the host answered; the tool's own failure is still inside the result, for
// result_is_error to find.
runtime::Task<base::Result<base::Json>> ComputerCallPipeline::attempt_call(std::string name, base::Json arguments) {
  base::Json params = base::Json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  co_return co_await host_->rpc("tools/call", std::move(params));
}

runtime::Task<base::Result<std::vector<AppRow>>> ComputerCallPipeline::app_rows(base::Nanos max_age) {
  HostTables& tables = host_->tables();
  if (tables.app_rows_cache) {
    base::Nanos age = host_->clock().now() - tables.app_rows_cache->fetched_at;
    // A list stamped later than the present clock counts as brand new. Otherwise, with a list
    // fetched at 10 s and the clock at 13 s, a max_age of 5 s reuses it and one of 2 s asks the
    // host again.
    if (age < base::Nanos(0)) age = base::Nanos(0);
    if (age <= max_age) co_return tables.app_rows_cache->rows;
  }
  auto listing = attempt_call("list_apps", base::Json::object());
  base::Result<base::Json> listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<AppRow> rows = app_rows_from_list_apps(*listed);
  // Stamped when the answer has arrived, so the wait for the host does not count towards the age.
  // A failed request returns above and leaves the old list cached.
  host_->tables().app_rows_cache = AppRowsCache{host_->clock().now(), rows};
  co_return rows;
}

runtime::Task<base::Result<std::vector<mcp::McpToolInfo>>> ComputerCallPipeline::list_tools() {
  auto listing = host_->rpc("tools/list", base::Json::object());
  base::Result<base::Json> listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return listed_host_tools(*listed);
}

runtime::Task<base::Result<mcp::ToolCallResult>> ComputerCallPipeline::call_tool(std::string name, base::Json arguments,
                                                                                 mcp::ContentRenderer render) {
  // Callers other than the computer tool approve nothing themselves: the
  // step goes through the same approval stage first.
  const std::string bare = strip_computer_prefix(name);
  // Built before `arguments` is moved into the step, so that the approval stage is given the
  // arguments as the caller sent them.
  base::Json shown = base::Json::object();
  shown["action"] = bare;
  shown["args"] = arguments;
  std::vector<PlannedStep> steps;
  steps.push_back(PlannedStep{bare, std::move(arguments)});
  auto approving = approve(std::move(steps), false, base::to_compact(shown));
  ApprovalOutcome outcome = co_await std::move(approving);
  // The approval stage may answer in place of the tool; that text goes back as an ordinary,
  // non-error result and the host tool is not run. An ApprovalFailure becomes an error instead.
  if (auto* answer = std::get_if<ApprovalAnswer>(&outcome)) {
    co_return mcp::ToolCallResult{std::move(answer->text), false};
  }
  if (auto* failure = std::get_if<ApprovalFailure>(&outcome)) co_return base::fail(std::move(failure->text));
  auto& proceed = std::get<ApprovalProceed>(outcome);
  // The arguments are taken from the approved step, not from the caller's copy. `proof` is passed
  // by reference and lives in `outcome`, which this coroutine's frame keeps until the awaited call
  // is done.
  auto calling =
      call_approved(std::move(name), std::move(proceed.steps.front().arguments), std::move(render), proceed.proof);
  co_return co_await std::move(calling);
}

runtime::Task<base::Result<mcp::ToolCallResult>> ComputerCallPipeline::call_approved(std::string name,
                                                                                     base::Json arguments,
                                                                                     mcp::ContentRenderer render,
                                                                                     const ApprovedSteps& proof) {
  std::string bare = strip_computer_prefix(name);
  if (bare.empty()) co_return base::fail("computer tool name is empty");
  if (!mcp::computer_catalog::is_allowed(bare)) {
    co_return base::fail("computer tool not allowed: " + bare + " (not on agent allowlist)");
  }
  // Must precede call_target, so that the target is worked out from the same arguments that are
  // later run.
  arguments = normalize_pid(std::move(arguments));
  const CallTarget target = call_target(bare, arguments);
  if (target.kind == CallTarget::Kind::Unusable) co_return base::fail("computer: " + target.problem);
  // The target is derived anew here rather than taken on the caller's word, so a proof obtained
  // for one application does not carry a step aimed at another.
  if (!proof.covers(target)) {
    co_return base::fail("computer: " + bare +
                         " acts on an application the user has not been asked about in this call; it was not "
                         "sent.");
  }
  auto running = run_stages(std::move(bare), std::move(arguments), std::move(render));
  co_return co_await std::move(running);
}

runtime::Task<base::Result<mcp::ToolCallResult>> ComputerCallPipeline::run_stages(std::string bare,
                                                                                  base::Json arguments,
                                                                                  mcp::ContentRenderer render) {
  // The agent-local wait answers by itself: no session, no effect check.
  if (bare == "wait") co_return co_await run_wait_action(*host_, std::move(arguments));
  // Keeps the pipeline, and the host it owns, alive across the suspensions below even if the
  // caller lets go of it.
  std::shared_ptr<ComputerCallPipeline> self = shared_from_this();

  CO_TRY_ASSIGN(ShapedArguments shaped, shape_arguments(host_->tables(), bare, std::move(arguments)));
  // `bare` may be moved only now, after shaping has read it. The remaining fields start empty and
  // are filled by the stages that follow.
  CallState call{std::move(bare), std::move(shaped.arguments), std::move(shaped.note)};
  CO_TRY_ASSIGN(call.session_note, co_await with_browser_session(self, call.bare, &call.arguments));
  auto taking_baseline = effect_baseline(self, call.bare, call.arguments);
  call.baseline = co_await std::move(taking_baseline);

  // Name and arguments are copied, not moved, because the ladder may send them again and
  // shape_result needs them for the capture key and the hints.
  auto calling = attempt_call(call.bare, call.arguments);
  // A transport failure leaves here with no retries and no shaping. A result flagged as an error
  // goes on, since the ladder works from what the driver reported.
  CO_TRY_ASSIGN(base::Json result, co_await std::move(calling));
  auto climbing = climb_click_ladder(self, call.bare, call.arguments, std::move(result));
  LadderOutcome climbed = co_await std::move(climbing);
  call.result = std::move(climbed.result);
  call.attempts = std::move(climbed.attempts);

  auto shaping = shape_result(self, std::move(call), std::move(render));
  co_return co_await std::move(shaping);
}

// Returns at once when settling is switched off, the action changes nothing or no window can be
// named from the arguments. Otherwise it polls that window until it is stable, within
// kStackSettleBudget, and reports no outcome to the caller.
runtime::Task<void> ComputerCallPipeline::settle_after_step(std::string action, base::Json arguments) {
  if (!env_flag_enabled("NIVRA_COMPUTER_STACK_SETTLE") || !is_mutating_action(action)) co_return;
  std::optional<WindowKey> key = effect_target_key(arguments);
  if (!key) co_return;
  auto settling = poll_until_stable(*host_, *key, kStackSettleBudget);
  co_await std::move(settling);
}

}  // namespace computer_use
