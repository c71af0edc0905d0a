/*
 * Builds the typed outputs of a tool call and makes markers quoted in their text inert. The
 * factories stack: error() starts from text(), paused() from error() and denied() from text(), so
 * a pause counts as an error and a denial does not. Escaping changes text parts and leaves
 * result_class alone.
 */
#include "llm/tool.h"

#include <utility>

namespace llm {

ToolOutput ToolOutput::text(std::string text) {
  ToolOutput out;
  out.content.push_back(TextPart{std::move(text)});
  return out;
}

ToolOutput ToolOutput::error(std::string text) {
  ToolOutput out = ToolOutput::text(std::move(text));
  out.is_error = true;
  return out;
}

ToolOutput ToolOutput::paused(std::string text) {
  ToolOutput out = ToolOutput::error(std::move(text));
  out.result_class = ToolResultClass::Paused;
  return out;
}

ToolOutput ToolOutput::denied(std::string text) {
  ToolOutput out = ToolOutput::text(std::move(text));
  out.result_class = ToolResultClass::Denied;
  return out;
}

std::string ToolOutput::joined_text() const {
  std::string joined;
  bool first = true;
  for (const auto& part : content) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      // A flag instead of joined.empty(), so an empty first part still gets its separator: "" and
      // "b" give "\nb".
      if (!first) joined += '\n';
      joined += t->text;
      first = false;
    } else if (const auto* j = std::get_if<JsonPart>(&part)) {
      if (!first) joined += '\n';
      joined += j->value.dump();
      first = false;
    }
  }
  return joined;
}

std::string escape_in_band_markers(std::string_view text) {
  static constexpr std::string_view kLead = "\x01nivra.";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(kLead); at != std::string_view::npos; at = text.find(kLead, from)) {
    out.append(text.substr(from, at - from));
    out.append("\\x01");
    // Skips just the 0x01 byte; "nivra." goes out with the next append.
    from = at + 1;
  }
  // Any match leaves from at 1 or more.
  if (from == 0) return std::string(text);
  out.append(text.substr(from));
  return out;
}

void escape_in_band_markers(ToolOutput& output) {
  for (auto& part : output.content) {
    if (auto* t = std::get_if<TextPart>(&part)) {
      if (t->text.find('\x01') != std::string::npos) t->text = escape_in_band_markers(t->text);
    }
  }
}

}  // namespace llm
