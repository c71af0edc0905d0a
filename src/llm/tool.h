// The tool contract of the agent loop: what a tool offers the model (its
// definition), whether its calls of one turn may overlap, and one call from
// argument text to a typed output.
//
// The loop owns no tool knowledge beyond this. A tool's output says through
// its type whether the call paused or was denied; the loop and the run task
// never infer that from text, so a file or page that says "paused" is only
// text. Tools live on the loop; call() runs there and offloads heavy work.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.h"
#include "llm/request.h"
#include "runtime/task.h"

namespace llm {

// How a tool result ends the call for the run. Codes in this order.
enum class ToolResultClass { Paused = 0, Denied = 1, Normal = 2 };

// The in-band markers of a paused or denied call, as the model and the
// manager see them. Only the tools that pause or deny write them.
inline constexpr std::string_view kPauseMarker = "\x01nivra.paused:";
inline constexpr std::string_view kDenialMarker = "\x01nivra.denied";

// What one call leaves for the model.
struct ToolOutput {
  // Usually one text part; images and JSON where the tool returns them.
  std::vector<ToolResultContent> content;
  // The call failed; content holds the error text the model sees.
  bool is_error = false;
  // Set only by the tools that pause the run or report a denial.
  ToolResultClass result_class = ToolResultClass::Normal;

  static ToolOutput text(std::string text);
  static ToolOutput error(std::string text);
  // `text` still carries the in-band marker the model and the manager see.
  static ToolOutput paused(std::string text);
  static ToolOutput denied(std::string text);

  // The text parts joined by "\n" (images skipped, JSON compact).
  std::string joined_text() const;
  bool operator==(const ToolOutput&) const = default;
};

// Per-call facts a tool may need (a pausing tool writes the call id into its
// checkpoint).
struct ToolCallContext {
  std::string call_id;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // Name, description and JSON-schema parameters, as offered to the model.
  virtual const ToolDefinition& definition() const = 0;
  const std::string& name() const { return definition().name(); }

  // True: calls of one model turn may run beside other parallel-safe calls.
  virtual bool parallel_safe() const = 0;

  // Runs one call. `arguments` is the model's argument text, as it sent it.
  // Never throws for a tool failure: failures are outputs with is_error.
  virtual runtime::Task<ToolOutput> call(std::string arguments, ToolCallContext context) = 0;

  // The loop's entry: the same call on the shared text. A tool that reads
  // the text in place overrides it and saves the copy call() needs.
  virtual runtime::Task<ToolOutput> call_shared(SharedText arguments, ToolCallContext context) {
    return call(arguments.str(), std::move(context));
  }
};

using ToolPtr = std::shared_ptr<Tool>;

// Makes a marker that sits in the text of an ordinary output (a file, a
// page, a command's output) inert: the 0x01 byte before "nivra." becomes
// the four characters "\x01", so neither the model nor any reader mistakes
// quoted text for a pause or a denial.
std::string escape_in_band_markers(std::string_view text);
void escape_in_band_markers(ToolOutput& output);

}  // namespace llm
