#include "main/control_loop.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/utf8.h"
#include "main/control_command.h"
#include "main/dispatch.h"
#include "telemetry/log.h"

namespace stdin_agent {
namespace {

const telemetry::Logger log{"agent::stdin_agent"};

// What the standard library's line reader says of such a line.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

}  // namespace

void serve_control_lines(runtime::EventLoop& loop, LineReader& input, ControlTargets& targets) {
  for (;;) {
    ReadResult read = input.next();
    if (read.kind == ReadResult::Kind::kEnd) return;
    if (read.kind == ReadResult::Kind::kFailed) {
      log.warn("failed to read from stdin; shutting down", {{"error", read.error}});
      return;
    }
    if (!base::is_valid_utf8(read.bytes)) {
      log.warn("skipping a non-UTF-8 stdin line", {{"error", kInvalidUtf8}});
      continue;
    }
    const std::string_view text = base::trim(read.bytes);
    if (text.empty()) continue;

    // The parser's message names the fault and its byte offset only, never
    // the text, which may hold a token or a key. A member named twice is
    // still one JSON value: the last one counts.
    base::Result<base::Json> parsed = base::parse_lenient(text);
    if (!parsed) {
      log.warn("failed to parse stdin JSON", {{"error", parsed.error().to_string()}, {"len", text.size()}});
      continue;
    }
    ControlCommand command = command_from_json(*parsed);
    // A git status only starts a task of its own that nobody awaits: it is
    // handed to the loop without waiting for it, so that a burst of them
    // does not hold back the lines behind it (a ping) by a round trip to a
    // busy loop each. The loop still starts them in arrival order.
    if (std::holds_alternative<GitStatusCommand>(command)) {
      loop.start(
          [&targets, command = std::move(command)]() mutable { return dispatch_command(targets, std::move(command)); });
      continue;
    }
    try {
      loop.block_on([&targets, &command] { return dispatch_command(targets, std::move(command)); });
    } catch (const std::exception& e) {
      // A command that broke must not take the host's channel down with it.
      log.error("stdin command failed", {{"error", e.what()}});
    }
  }
}

}  // namespace stdin_agent
