/*
 * Reduces a tool's result to what a run records: its class, its text and, for a denial, a readable
 * reason. The class is read straight from the typed result, with no parsing. The text goes from
 * the content parts through joining to the tool-media sanitizer, and an rvalue holding one text
 * part skips the joining copy. The denial cleaner works on a plain string and shares no state with
 * the rest.
 */
#include "agent/stream/classify.h"

#include "agent/tool_media/hybrid.h"
#include "base/json.h"
#include "base/utf8.h"

namespace agent::stream {

ToolResultClass classify_tool_result(const llm::ToolOutput& output) { return output.result_class; }

std::string collect_tool_result_text(const llm::ToolOutput& output) {
  std::string text;
  for (const auto& part : output.content) {
    if (const auto* t = std::get_if<llm::TextPart>(&part)) {
      // The test is on the text so far, not on the part's index: "" then "b" gives "b", while "a"
      // then "" gives "a\n".
      if (!text.empty()) text += '\n';
      text += t->text;
    } else if (const auto* j = std::get_if<llm::JsonPart>(&part)) {
      if (!text.empty()) text += '\n';
      text += base::to_compact(j->value);
    }
  }
  // Stored and published texts keep image references, never payloads.
  return tool_media::sanitize_tool_output_for_storage(text);
}

std::string collect_tool_result_text(llm::ToolOutput&& output) {
  // A lone part needs no separator, so its string can be moved out whole; a lone JSON or image
  // part still takes the joining path.
  if (output.content.size() == 1) {
    if (auto* t = std::get_if<llm::TextPart>(&output.content.front())) {
      return tool_media::sanitize_owned_tool_output_for_storage(std::move(t->text));
    }
  }
  return collect_tool_result_text(static_cast<const llm::ToolOutput&>(output));
}

std::string normalize_denied_tool_output(std::string_view text) {
  const std::string_view t = base::trim(text);
  const std::string_view marker = llm::kDenialMarker;
  // A marker anywhere in the text wins over the forms below. With M as the marker, "before M: one
  // M two" is cut to ": one " and ends as "one".
  if (std::size_t at = t.find(marker); at != std::string_view::npos) {
    std::string_view piece = t.substr(at + marker.size());
    if (std::size_t next = piece.find(marker); next != std::string_view::npos) piece = piece.substr(0, next);
    while (!piece.empty() && (piece.front() == ':' || piece.front() == ' ')) piece.remove_prefix(1);
    piece = base::trim(piece);
    return piece.empty() ? std::string(kDefaultDenialText) : std::string(piece);
  }
  if (t.empty()) return {};
  if (t == "denied") return std::string(kDefaultDenialText);
  constexpr std::string_view kErrorPrefix = "ToolCallError: ";
  if (t.starts_with(kErrorPrefix)) {
    const std::string_view rest = base::trim(t.substr(kErrorPrefix.size()));
    if (rest == "denied") return std::string(kDefaultDenialText);
    // "denied" is 6 bytes long, so more must follow it here. Other errors fall through and keep
    // their prefix.
    if (rest.size() > 6 && rest.starts_with("denied")) return std::string(rest);
  }
  return std::string(t);
}

}  // namespace agent::stream
