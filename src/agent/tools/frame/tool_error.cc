/*
 * Builds tool errors and words them for the model. Each factory fixes two separate things: the
 * kind, which decides how display() treats the text, and the class, which tells a pause or a
 * denial from a plain failure. into_framework_error() joins the two in the output that the agent
 * loop receives. debug() instead gives the stored text under its kind's name, without the masking,
 * rewording or cutting that display() does.
 */
#include "agent/tools/frame/tool_error.h"

#include <utility>

#include "base/credentials.h"
#include "base/utf8.h"
#include "error_public/error_public.h"

namespace agent::tools {
namespace {

// What a self-worded text may cost the model's context at most.
constexpr size_t kMsgMaxBytes = 2000;
constexpr std::string_view kBlankFallback = "Couldn't complete this action. Try again.";

std::string classified(std::string_view text) {
  std::string shown = error_public::classify(error_public::PublicErrorKind::Tool, text, /*action=*/true);
  // An operating-system error's own description is internal detail for the
  // model too; the classifier lets it through with the action wording.
  if (shown == base::trim(text) && shown.find("os error") != std::string::npos) {
    // Reached only when the classifier returned the trimmed text unchanged; wording it has already
    // replaced is kept.
    shown = std::string(error_public::fallback(error_public::PublicErrorKind::Tool, base::to_lower(shown), true));
  }
  return shown;
}

std::string_view kind_name(ToolError::Kind kind) {
  switch (kind) {
    case ToolError::Kind::Io: return "Io";
    case ToolError::Kind::Json: return "Json";
    case ToolError::Kind::Msg: return "Msg";
    case ToolError::Kind::Verbatim: return "Verbatim";
  }
  return "Msg";
}

}  // namespace

ToolError ToolError::io(std::error_code code) {
  // On Linux, code 13 gives "Permission denied (os error 13)". The suffix is what classified()
  // searches for, so changing its form here would let such text through to the model.
  ToolError err(Kind::Io, code.message() + " (os error " + std::to_string(code.value()) + ")");
  // Kept so that display() can recognise a missing file by its code. Errors made from a string
  // have none and go through classified().
  err.code_ = code;
  return err;
}

ToolError ToolError::io(std::string message) { return ToolError(Kind::Io, std::move(message)); }

ToolError ToolError::internal(const base::Error& error) { return ToolError(Kind::Io, error.to_string()); }

ToolError ToolError::internal(std::string text) { return ToolError(Kind::Io, std::move(text)); }

ToolError ToolError::json(std::string message) { return ToolError(Kind::Json, std::move(message)); }

ToolError ToolError::msg(std::string text) { return ToolError(Kind::Msg, std::move(text)); }

ToolError ToolError::verbatim(std::string text) { return ToolError(Kind::Verbatim, std::move(text)); }

ToolError ToolError::pause(std::string text) {
  ToolError err(Kind::Msg, std::move(text));
  // This class, not the kind, is what makes ToolGate::note() set the flag.
  err.class_ = llm::ToolResultClass::Paused;
  return err;
}

ToolError ToolError::denial(std::string text) {
  ToolError err(Kind::Msg, std::move(text));
  err.class_ = llm::ToolResultClass::Denied;
  return err;
}

std::string ToolError::display() const {
  switch (kind_) {
    case Kind::Io:
      if (code_ && *code_ == std::errc::no_such_file_or_directory) return "File not found.";
      return classified(text_);
    case Kind::Json: return "Invalid JSON in tool arguments.";
    case Kind::Msg: {
      // The tool's own words (which may quote paths and file content such as
      // "timeout.png") are not reworded; only credentials are masked.
      const std::string scrubbed = base::scrub_credentials(base::trim(text_));
      // Trimmed again because masking may leave blanks at the ends. The view points into scrubbed,
      // so that string must outlive it.
      const std::string_view shown = base::trim(scrubbed);
      if (shown.empty()) return std::string(kBlankFallback);
      if (shown.size() <= kMsgMaxBytes) return std::string(shown);
      // The limit covers the kept text only: 2,500 ASCII bytes become 2,000 plus the three-byte
      // ellipsis.
      return std::string(base::truncate_utf8(shown, kMsgMaxBytes)) + "…";
    }
    case Kind::Verbatim: return truncate_tool_result(text_, kToolResultMaxBytes);
  }
  return std::string(kBlankFallback);
}

std::string ToolError::debug() const {
  std::string out(kind_name(kind_));
  out += "(\"";
  for (const char c : text_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

llm::ToolOutput ToolError::into_framework_error() const {
  if (class_ == llm::ToolResultClass::Denied) return llm::ToolOutput::denied(display());
  llm::ToolOutput out = llm::ToolOutput::error(display());
  // Written over whatever class error() gave, so a pause keeps its class in the output.
  out.result_class = class_;
  return out;
}

std::string truncate_tool_result(std::string_view text, uint64_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // max_bytes bounds the kept part, and the notice comes on top, so the result can be longer than
  // the limit. Text of exactly max_bytes has already been returned whole.
  std::string out(base::truncate_utf8(text, static_cast<size_t>(max_bytes)));
  out += "\n…[tool result truncated ";
  out += std::to_string(text.size());
  out += " → ";
  out += std::to_string(max_bytes);
  out += " chars; re-run the tool for the rest]";
  return out;
}

}  // namespace agent::tools
