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

}  // namespace llm
