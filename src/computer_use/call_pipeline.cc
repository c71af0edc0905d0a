#include "computer_use/call_pipeline.h"

#include <array>
#include <utility>

#include "base/utf8.h"
#include "computer_use/appendix.h"
#include "computer_use/args.h"
#include "computer_use/effect.h"
#include "computer_use/host_connection.h"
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
constexpr size_t kMaxCaptureHashes = 64;
// The digests of the structured content, in the order they are appended.
using Appendix = std::optional<std::string> (*)(const base::Json*);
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

bool result_is_error(const base::Json& result) {
  return result.is_object() && base::get_bool(result, "isError") == std::optional<bool>(true);
}

std::string debug_quoted(std::string_view text) { return base::quoted_literal(text); }

}  // namespace

std::string strip_computer_prefix(std::string_view name) {
  if (std::optional<std::string> bare = mcp::computer_catalog::strip_prefix(name)) return *bare;
  return std::string(name);
}

std::shared_ptr<ComputerCallPipeline> ComputerCallPipeline::make(
    std::shared_ptr<computer_use::ComputerHttpMcpTransport> host, std::shared_ptr<AppApprover> approver) {
  return std::shared_ptr<ComputerCallPipeline>(new ComputerCallPipeline(std::move(host), std::move(approver)));
}

runtime::Task<ApprovalOutcome> ComputerCallPipeline::approve(std::vector<PlannedStep> steps, bool stack,
                                                             std::string tool_arguments) {
  return run_approval_stage(shared_from_this(), approver_, std::move(steps), stack, std::move(tool_arguments));
}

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
    if (age < base::Nanos(0)) age = base::Nanos(0);
    if (age <= max_age) co_return tables.app_rows_cache->rows;
  }
  auto listing = attempt_call("list_apps", base::Json::object());
  base::Result<base::Json> listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<AppRow> rows = app_rows_from_list_apps(*listed);
  host_->tables().app_rows_cache = AppRowsCache{host_->clock().now(), rows};
  co_return rows;
}

runtime::Task<base::Result<std::vector<mcp::McpToolInfo>>> ComputerCallPipeline::list_tools() {
  auto listing = host_->rpc("tools/list", base::Json::object());
  base::Result<base::Json> listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<base::Json> entries;
  if (const base::Json* tools = listed->is_object() ? base::get_array(*listed, "tools") : nullptr) {
    entries.assign(tools->begin(), tools->end());
  }
  std::vector<mcp::McpToolInfo> kept;
  for (mcp::McpToolInfo& tool : mcp::parse_tools_list(entries)) {
    if (!mcp::computer_catalog::is_allowed(tool.name)) continue;
    steer_element_token_schema(tool.description, tool.input_schema);
    if (strip_computer_prefix(tool.name) == "scroll") steer_scroll_schema(tool.description, tool.input_schema);
    tool.name = mcp::computer_catalog::with_prefix(strip_computer_prefix(tool.name));
    kept.push_back(std::move(tool));
  }
  log.info(
      "computer MCP tools filtered by agent allowlist",
      {{"allowlist", mcp::computer_catalog::catalog_version()}, {"listed", entries.size()}, {"kept", kept.size()}});
  co_return kept;
}

runtime::Task<base::Result<mcp::ToolCallResult>> ComputerCallPipeline::call_tool(std::string name, base::Json arguments,
                                                                                 mcp::ContentRenderer render) {
  // Callers other than the computer tool approve nothing themselves: the
  // step goes through the same approval stage first.
  const std::string bare = strip_computer_prefix(name);
  base::Json shown = base::Json::object();
  shown["action"] = bare;
  shown["args"] = arguments;
  std::vector<PlannedStep> steps;
  steps.push_back(PlannedStep{bare, std::move(arguments)});
  auto approving = approve(std::move(steps), false, base::to_compact(shown));
  ApprovalOutcome outcome = co_await std::move(approving);
  if (auto* answer = std::get_if<ApprovalAnswer>(&outcome)) {
    co_return mcp::ToolCallResult{std::move(answer->text), false};
  }
  if (auto* failure = std::get_if<ApprovalFailure>(&outcome)) co_return base::fail(std::move(failure->text));
  auto& proceed = std::get<ApprovalProceed>(outcome);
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
  arguments = normalize_pid(std::move(arguments));
  const CallTarget target = call_target(bare, arguments);
  if (target.kind == CallTarget::Kind::Unusable) co_return base::fail("computer: " + target.problem);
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

  HostTables& tables = host_->tables();

  // Argument shaping.
  {
    base::Result<base::Json> sanitized = sanitize_element_token_args(std::move(arguments));
    if (!sanitized) co_return std::unexpected(std::move(sanitized.error()));
    arguments = std::move(*sanitized);
  }
  if (bare == "scroll") arguments = apply_scroll_defaults(std::move(arguments));
  {
    base::Result<base::Json> enriched = enrich_element_addressing(tables, std::move(arguments));
    if (!enriched) co_return std::unexpected(std::move(enriched.error()));
    arguments = std::move(*enriched);
  }
  if (is_clickish_action(bare) || bare == "drag") {
    if (std::optional<std::string> refusal = enforce_click_safety(tables, bare, arguments)) {
      co_return base::fail(std::move(*refusal));
    }
  }
  std::optional<std::string> shaping_note;
  if (is_clickish_action(bare)) {
    auto [remapped, note] = remap_unlabeled_cell_click(tables, std::move(arguments));
    arguments = std::move(remapped);
    shaping_note = std::move(note);
  }
  arguments = scale_model_pixels_to_native(host_->tables(), bare, std::move(arguments));

  // The driver session.
  std::optional<std::string> session_note;
  if (needs_auto_session(bare)) {
    std::string session;
    if (arguments.is_object()) {
      if (std::optional<std::string> given = base::get_string(arguments, "session")) {
        session = std::string(base::trim(*given));
      }
    }
    if (session.empty()) {
      session = std::string(kDefaultSession);
      session_note = "Nivra injected session=" + debug_quoted(session) + " (auto-started if needed).";
    }
    if (!host_->tables().driver_sessions.contains(session)) {
      base::Json start = base::Json::object();
      start["session"] = session;
      start["capture_scope"] = "auto";
      auto starting = attempt_call("start_session", std::move(start));
      base::Result<base::Json> started = co_await std::move(starting);
      if (!started) co_return std::unexpected(std::move(started.error()));
      if (result_is_error(*started)) {
        const std::string text = first_text(*started, "start_session failed");
        const std::string lower = base::to_lower_ascii(text);
        if (lower.find("already") == std::string::npos && lower.find("refreshed") == std::string::npos &&
            lower.find("idempotent") == std::string::npos) {
          co_return base::fail("start_session failed: " + text);
        }
      }
      host_->tables().driver_sessions.insert(session);
    }
    if (arguments.is_object()) arguments["session"] = session;
  } else if (bare == "end_session" || bare == "start_session") {
    if (arguments.is_object()) {
      if (std::optional<std::string> given = base::get_string(arguments, "session")) {
        const std::string session(base::trim(*given));
        if (!session.empty()) {
          if (bare == "end_session") {
            host_->tables().driver_sessions.erase(session);
          } else {
            host_->tables().driver_sessions.insert(session);
          }
        }
      }
    }
  }

  // The effect baseline: a fresh stored fingerprint saves a host read.
  std::optional<WindowKey> effect_key;
  std::optional<WindowFingerprint> before;
  if (is_mutating_action(bare) && env_flag_enabled("NIVRA_COMPUTER_EFFECT_CHECK")) {
    effect_key = effect_target_key(arguments);
    if (effect_key) {
      before = stored_fingerprint(*host_, *effect_key);
      if (!before) {
        auto fetching = fetch_fingerprint(*host_, *effect_key);
        before = co_await std::move(fetching);
      }
    }
  }

  // The host call.
  auto calling = attempt_call(bare, arguments);
  base::Result<base::Json> called = co_await std::move(calling);
  if (!called) co_return std::unexpected(std::move(called.error()));
  base::Json result = std::move(*called);

  // The click ladder.
  std::vector<std::string> attempts;
  if (env_flag_enabled("NIVRA_COMPUTER_AUTO_ESCALATE") && is_clickish_action(bare)) {
    std::shared_ptr<ComputerCallPipeline> self = shared_from_this();
    AttemptCall attempt = [self](std::string name, base::Json args) {
      return self->attempt_call(std::move(name), std::move(args));
    };
    auto climbing = walk_click_ladder(std::move(attempt), bare, arguments, std::move(result));
    LadderOutcome climbed = co_await std::move(climbing);
    result = std::move(climbed.result);
    attempts = std::move(climbed.attempts);
  }

  // Shaping the result.
  const bool is_error = result_is_error(result);
  std::string text = ensure_json_object_text(result_text(result, render));
  const base::Json* structured =
      result.is_object() && result.contains("structuredContent") ? &result["structuredContent"] : nullptr;
  const base::Json* content = result.is_object() ? base::get_array(result, "content") : nullptr;
  HostTables& after = host_->tables();
  if (!is_error && bare == "get_window_state") {
    store_snapshot_cache(after, structured);
    fill_snapshot_vision_from_content(after, structured, content);
    text = scrub_unlabeled_axcell_markdown(text);
    if (structured != nullptr && structured->is_object()) {
      std::optional<int64_t> pid = json_i64_at(*structured, "pid");
      auto window = structured->find("window_id");
      std::optional<std::string> window_text =
          window == structured->end() ? std::nullopt : computer_use::window_key(&*window);
      if (pid && window_text) {
        if (std::optional<WindowFingerprint> fp = fingerprint_from_structured(structured)) {
          store_fingerprint(*host_, WindowKey{*pid, *window_text}, std::move(*fp));
        }
      }
    }
  }
  if (!is_error && bare == "get_desktop_state") cache_vision_dims(after.desktop_vision_dims, structured, content);
  if (!is_error && bare == "zoom") cache_vision_dims(after.zoom_vision_dims, structured, content);
  for (auto format : kAppendices) {
    if (std::optional<std::string> appendix = format(structured)) text = append_tool_notes(text, *appendix);
  }
  if (!is_error && (bare == "zoom" || bare == "get_desktop_state" || bare == "get_window_state")) {
    if (std::optional<image::VisionDims> dims = vision_dims_for_rewrite(bare, after, structured)) {
      text = rewrite_screenshot_dims_for_vision(text, *dims);
    }
  }
  if (effect_key) {
    if (is_error) {
      forget_fingerprint(host_->tables(), *effect_key);
    } else {
      auto observing = observe_effect(*host_, *effect_key, std::move(before));
      base::Json effect = co_await std::move(observing);
      text = insert_tool_field(text, "nivra_effect", effect);
    }
  }
  HostTables& later = host_->tables();
  if (!is_error) {
    std::optional<std::string> key = capture_hash_key(bare, &arguments);
    std::optional<uint64_t> hash = first_image_hash(content);
    if (key && hash) {
      auto found = later.capture_hashes.find(*key);
      if (found != later.capture_hashes.end() && found->second == *hash) {
        base::Json unchanged = base::Json::object();
        unchanged["value"] = true;
        unchanged["note"] = kScreenshotUnchangedNote;
        text = insert_tool_field(text, "screenshot_unchanged", unchanged);
      }
      if (later.capture_hashes.size() >= kMaxCaptureHashes && !later.capture_hashes.contains(*key)) {
        later.capture_hashes.clear();
      }
      later.capture_hashes[*key] = *hash;
    }
  }
  if (std::optional<base::Json> signals = extract_driver_effect_signals(structured, text)) {
    text = insert_tool_field(text, "cua_effect", *signals);
  }
  if (!is_error && structured != nullptr && structured->is_object()) {
    auto bg = structured->find("background_input");
    if (bg != structured->end() && !bg->is_null()) text = insert_tool_field(text, "background_input", *bg);
  }
  if (!attempts.empty()) text = insert_tool_field(text, "nivra_escalation", escalation_record(attempts));
  if (shaping_note) text = append_tool_notes(text, *shaping_note);
  if (session_note) text = append_tool_notes(text, *session_note);
  if (is_error) text += failed_result_hints(bare, text, !attempts.empty());
  co_return mcp::ToolCallResult{std::move(text), is_error};
}

runtime::Task<void> ComputerCallPipeline::settle_after_step(std::string action, base::Json arguments) {
  if (!env_flag_enabled("NIVRA_COMPUTER_STACK_SETTLE") || !is_mutating_action(action)) co_return;
  std::optional<WindowKey> key = effect_target_key(arguments);
  if (!key) co_return;
  auto settling = poll_until_stable(*host_, *key, kStackSettleBudget);
  co_await std::move(settling);
}

}  // namespace computer_use
