// A tool call's arguments as the agent loop hands them around: the text is
// held once, immutable, and every copy of the call (the reply, the history,
// the hooks, the events, the transcript) shares that one buffer.
//
// Reading is bounded: a text nested deeper than kMaxArgumentNesting is
// refused before any tree is built, since writing, copying or comparing a
// JSON tree recurses once per level and a model can nest a million deep.
//
// Plain values; the text never changes, so copies may cross threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace llm {

inline constexpr std::size_t kMaxArgumentNesting = 512;
inline constexpr std::string_view kNestingRefusal = "arguments nested deeper than 512 levels";

// What the model is told of such a call: "the arguments of tool {name} are
// nested deeper than 512 levels".
std::string nesting_refusal_for(std::string_view tool_name);

// The deepest nesting of arrays and objects in a JSON text (0 for a scalar),
// counted in one pass without recursion; brackets inside strings do not
// count. For text that is not JSON the count is of its brackets all the
// same. Counting stops once past `limit`: the answer is then limit + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxArgumentNesting);

// The same for a value already built, walked without recursion.
std::size_t json_value_depth(const base::Json& value, std::size_t limit = kMaxArgumentNesting);

enum class JsonReading { Lenient, Strict };

// base::parse_lenient or parse_strict, but a text nested deeper than the
// limit fails with kNestingRefusal before anything is parsed.
base::Result<base::Json> parse_bounded(std::string_view text, JsonReading reading = JsonReading::Lenient,
                                       std::size_t limit = kMaxArgumentNesting);

// Immutable text shared by its copies; a copy costs a reference count.
class SharedText {
 public:
  SharedText();
  SharedText(std::string text);
  SharedText(const char* text) : SharedText(std::string(text)) {}
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }
  operator std::string_view() const { return *text_; }
  std::string_view view() const { return *text_; }
  std::size_t size() const { return text_->size(); }
  bool empty() const { return text_->empty(); }

  // Whether both share one buffer (then they are equal without a compare).
  bool same_buffer(const SharedText& other) const { return text_ == other.text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.same_buffer(b) || *a.text_ == *b.text_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::string operator+(std::string a, const SharedText& b) { return a.append(b.view()); }
  friend std::string operator+(const SharedText& a, std::string_view b) { return std::string(a.view()).append(b); }

 private:
  std::shared_ptr<const std::string> text_;  // never null
};

class ToolArguments {
 public:
  enum class Form : uint8_t {
    Json,        // JSON; the text as the model sent it (or a stored value's compact JSON)
    Unparsable,  // not JSON; the text as the model sent it
    TooDeep,     // nested deeper than kMaxArgumentNesting; the text as sent, never parsed
  };

  // The empty object.
  ToolArguments();

  // The model's text read the way replies are read: a blank text is {}; any
  // other text is kept as it came, only checked (JSON, not JSON, or nested
  // too deep), so the tool reads exactly what the model sent.
  static ToolArguments read(SharedText text);
  // A value already held (a stored row), written compactly; nullopt when it
  // nests deeper than the limit.
  static std::optional<ToolArguments> of_value(const base::Json& value);
  // Text that was kept unparsed before (a stored "raw_arguments"): never
  // parsed again, only its nesting counted to tell the two forms apart.
  static ToolArguments unparsed(SharedText text);

  Form form() const { return form_; }
  bool parsed() const { return form_ == Form::Json; }

  // What goes back to the model and to the tool: the model's own text (the
  // compact JSON of a stored value).
  const SharedText& text() const { return text_; }
  // The value, parsed again from the text (null unless parsed; the last
  // value of a key given twice). A copy the caller owns: ask only where the
  // value itself is needed.
  base::Json value() const;
  // The text when parsed, else "null".
  SharedText value_text() const;

  bool operator==(const ToolArguments&) const = default;

 private:
  ToolArguments(SharedText text, Form form) : text_(std::move(text)), form_(form) {}

  SharedText text_;
  Form form_ = Form::Json;
};

}  // namespace llm
