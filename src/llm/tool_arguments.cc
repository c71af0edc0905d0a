#include "llm/tool_arguments.h"

#include <utility>
#include <vector>

#include "base/json_depth.h"
#include "base/utf8.h"

namespace llm {
namespace {

const SharedText& empty_object_text() {
  static const SharedText text(std::string("{}"));
  return text;
}

const SharedText& null_text() {
  static const SharedText text(std::string("null"));
  return text;
}

}  // namespace

std::string nesting_refusal_for(std::string_view tool_name) {
  return "the arguments of tool " + std::string(tool_name) + " are nested deeper than " +
         std::to_string(kMaxArgumentNesting) + " levels";
}

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  return base::json_nesting_depth(text, limit);
}

std::size_t json_value_depth(const base::Json& value, std::size_t limit) {
  struct Open {
    const base::Json* value;
    std::size_t depth;  // of the containers around it, itself included when it is one
  };
  std::size_t deepest = 0;
  std::vector<Open> stack{{&value, 0}};
  while (!stack.empty()) {
    const Open open = stack.back();
    stack.pop_back();
    if (!open.value->is_structured()) continue;
    const std::size_t depth = open.depth + 1;
    if (depth > deepest) {
      deepest = depth;
      if (deepest > limit) return limit + 1;
    }
    for (const base::Json& child : *open.value) {
      if (child.is_structured()) stack.push_back({&child, depth});
    }
  }
  return deepest;
}

base::Result<base::Json> parse_bounded(std::string_view text, JsonReading reading, std::size_t limit) {
  if (json_nesting_depth(text, limit) > limit) {
    return base::fail("arguments nested deeper than " + std::to_string(limit) + " levels");
  }
  return reading == JsonReading::Strict ? base::parse_strict(text) : base::parse_lenient(text);
}

SharedText::SharedText() {
  static const std::shared_ptr<const std::string> empty = std::make_shared<const std::string>();
  text_ = empty;
}

SharedText::SharedText(std::string text) {
  // The text never grows again: room left by appending is waste for as long
  // as the text lives (a streamed call's text can hold nearly twice itself).
  if (text.capacity() - text.size() > text.size() / 8 + 4096) text.shrink_to_fit();
  text_ = std::make_shared<const std::string>(std::move(text));
}

ToolArguments::ToolArguments() : text_(empty_object_text()) {}

ToolArguments ToolArguments::read(SharedText text) {
  if (base::trim(text.view()).empty()) return ToolArguments();
  if (json_nesting_depth(text.view()) > kMaxArgumentNesting) return ToolArguments(std::move(text), Form::TooDeep);
  // Checked, never rewritten: the tool's strict reader must see the model's
  // own text (a key given twice included), and no tree or second copy of a
  // large text is made here. A raw NUL is never JSON.
  const bool json =
      text.view().find('\0') == std::string_view::npos && base::Json::accept(text.view().begin(), text.view().end());
  return ToolArguments(std::move(text), json ? Form::Json : Form::Unparsable);
}

std::optional<ToolArguments> ToolArguments::of_value(const base::Json& value) {
  if (json_value_depth(value) > kMaxArgumentNesting) return std::nullopt;
  return ToolArguments(SharedText(base::to_compact(value)), Form::Json);
}

ToolArguments ToolArguments::unparsed(SharedText text) {
  const Form form = json_nesting_depth(text.view()) > kMaxArgumentNesting ? Form::TooDeep : Form::Unparsable;
  return ToolArguments(std::move(text), form);
}

base::Json ToolArguments::value() const {
  if (!parsed()) return nullptr;
  auto parsed = base::parse_lenient(text_.view());
  return parsed ? std::move(*parsed) : base::Json();
}

SharedText ToolArguments::value_text() const { return parsed() ? text_ : null_text(); }

}  // namespace llm
