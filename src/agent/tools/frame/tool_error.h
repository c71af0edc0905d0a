// ToolError: the error of one tool call, and the text the model sees for it.
//
// Io carries failures of file and process operations and other errors of
// internal origin (RPC, a pool task), whose text goes through the public
// error classifier; Msg carries texts the tool words itself, shown as they
// are (trimmed, credentials scrubbed, capped); Verbatim carries texts that
// must reach the model unchanged apart from the length cut. A pausing or
// denying tool says so through the error's class, never through its text.
// Plain value; safe to copy and hand across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "llm/tool.h"

namespace agent::tools {

class ToolError {
 public:
  enum class Kind { Io = 0, Json = 1, Msg = 2, Verbatim = 3 };

  // A failed operating-system call.
  static ToolError io(std::error_code code);
  // An I/O failure known only by its text ("background task failed").
  static ToolError io(std::string message);
  // An error of internal origin (an RPC, a task): classified like Io.
  static ToolError internal(const base::Error& error);
  // The same, worded by the tool around the error's text.
  static ToolError internal(std::string text);
  static ToolError json(std::string message);
  static ToolError msg(std::string text);
  static ToolError verbatim(std::string text);
  // The text (with its in-band marker) of a call that waits for a person.
  static ToolError pause(std::string text);
  // The text of a call that was denied: a normal result for the model, not
  // a failure.
  static ToolError denial(std::string text);

  Kind kind() const { return kind_; }
  llm::ToolResultClass result_class() const { return class_; }
  bool pauses() const { return class_ == llm::ToolResultClass::Paused; }
  const std::optional<std::error_code>& code() const { return code_; }
  // The payload: the I/O or JSON error's own text, or the tool's text.
  const std::string& payload() const { return text_; }

  // The text the model sees.
  std::string display() const;
  // "Msg(\"...\")": the variant name and the payload.
  std::string debug() const;
  // The framework's failed tool output: the display text as its one part,
  // with this error's class; a denial's output is a result, not an error.
  llm::ToolOutput into_framework_error() const;

 private:
  ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::error_code> code_;
  llm::ToolResultClass class_ = llm::ToolResultClass::Normal;
};

// The cut every over-long tool output gets: the text up to the last
// character boundary within `max_bytes`, then a note naming both sizes.
std::string truncate_tool_result(std::string_view text, uint64_t max_bytes);

// The limit the tools cut their outputs at.
inline constexpr uint64_t kToolResultMaxBytes = 65536;

}  // namespace agent::tools
