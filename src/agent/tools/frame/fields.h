// Fields<Args>: the field table of one tool's argument record. Each row names
// a key, its schema and the member it fills; the member's type gives the
// JSON type and whether the key is required. The same rows read the model's
// arguments (in row order, so the first failure reported is the first row's)
// and write the schema the model is shown, so the two cannot drift apart.
// Every table reads a JSON object by key or a JSON array of its fields'
// values in row order (the record's declaration order).
// Built once per tool (a function-local static), read-only afterwards: safe
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/frame/args.h"
#include "base/json.h"

namespace agent::tools {

// Lists an optional key as required in the schema. For a key the model must
// send but whose absence the call answers with its own correction text
// rather than the reader's "missing field".
struct ListedRequired {};
inline constexpr ListedRequired kListedRequired{};

// A list key the reader requires (a list member is otherwise optional and
// absent means empty).
struct RequiredList {};
inline constexpr RequiredList kRequiredList{};

// One property's schema beyond its "type", which the table writes first:
// the keys come in the order they are added.
class Prop {
 public:
  Prop() = default;
  // The common case: a description and nothing else.
  Prop(std::string_view description) { describe(description); }  // NOLINT: implicit on purpose
  Prop(const char* description) { describe(description); }       // NOLINT: implicit on purpose

  Prop& describe(std::string_view text) { return set("description", std::string(text)); }
  Prop& enumerate(std::initializer_list<std::string_view> values) {
    base::Json list = base::Json::array();
    for (std::string_view v : values) list.push_back(std::string(v));
    return set("enum", std::move(list));
  }
  Prop& max_length(int64_t n) { return set("maxLength", n); }
  Prop& minimum(int64_t n) { return set("minimum", n); }
  Prop& maximum(int64_t n) { return set("maximum", n); }
  Prop& min_items(int64_t n) { return set("minItems", n); }
  Prop& max_items(int64_t n) { return set("maxItems", n); }
  Prop& items(base::Json schema) { return set("items", std::move(schema)); }
  Prop& default_value(base::Json value) { return set("default", std::move(value)); }
  // added for generate_image/git_project
  // The choices a tool also checks against, named once.
  Prop& enumerate(std::span<const std::string_view> values) {
    base::Json list = base::Json::array();
    for (std::string_view v : values) list.push_back(std::string(v));
    return set("enum", std::move(list));
  }

  // {"type": type, then the keys in order}.
  base::Json with_type(std::string_view type) const {
    base::Json out = base::Json::object();
    out["type"] = std::string(type);
    for (const auto& [key, value] : keys_.items()) out[key] = value;
    return out;
  }

 private:
  Prop& set(std::string_view key, base::Json value) {
    keys_[std::string(key)] = std::move(value);
    return *this;
  }
  base::Json keys_ = base::Json::object();
};

template <class Args>
class Fields {
 public:
  // A required text.
  Fields& field(std::string_view key, std::string Args::*member, const Prop& prop) {
    return row(key, prop.with_type("string"), true,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.required_string(key); });
  }
  // An optional text: absent or null leaves it empty.
  Fields& field(std::string_view key, std::optional<std::string> Args::*member, const Prop& prop) {
    return optional_text(key, member, prop, false);
  }
  Fields& field(std::string_view key, std::optional<std::string> Args::*member, const Prop& prop, ListedRequired) {
    return optional_text(key, member, prop, true);
  }
  // An optional unsigned integer; a negative or fractional number is refused.
  Fields& field(std::string_view key, std::optional<uint64_t> Args::*member, const Prop& prop) {
    return row(key, prop.with_type("integer"), false,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.optional_uint(key); });
  }
  // An optional signed 32-bit integer; a fraction or a value out of range is
  // refused.
  Fields& field(std::string_view key, std::optional<int32_t> Args::*member, const Prop& prop) {
    return row(key, prop.with_type("integer"), false,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.optional_int32(key); });
  }
  // An optional boolean; absent or null is false.
  Fields& field(std::string_view key, bool Args::*member, const Prop& prop) {
    return row(key, prop.with_type("boolean"), false, [key = std::string(key), member](ArgReader& r, Args& a) {
      a.*member = r.optional_bool(key).value_or(false);
    });
  }
  // A list of texts: absent is empty, null or another type is refused.
  Fields& field(std::string_view key, std::vector<std::string> Args::*member, const Prop& prop) {
    return text_list(key, member, prop, false);
  }
  Fields& field(std::string_view key, std::vector<std::string> Args::*member, const Prop& prop, RequiredList) {
    return text_list(key, member, prop, true);
  }
  // A list of records, each read by its own table; a failure names the
  // element ("... in `todos[2]`").
  template <class Item>
  Fields& field(std::string_view key, std::vector<Item> Args::*member, const Prop& prop, RequiredList) {
    return record_list(key, member, prop, true);
  }
  // The same list, which may be absent (empty) but not null.
  template <class Item>
  Fields& field(std::string_view key, std::vector<Item> Args::*member, const Prop& prop) {
    return record_list(key, member, prop, false);
  }
  // A key the schema does not show (set by a hook, not by the model): its raw
  // value, when present and not null, goes to `take`.
  Fields& unlisted(std::string_view key, void (*take)(const base::Json& value, Args& args)) {
    return hidden_row(key, [key = std::string(key), take](ArgReader& reader, Args& a) {
      if (auto value = reader.optional_value(key)) take(*value, a);
    });
  }
  // An optional boolean that keeps absence (a default the call chooses):
  // absent or null leaves it empty.
  Fields& field(std::string_view key, std::optional<bool> Args::*member, const Prop& prop) {
    return row(key, prop.with_type("boolean"), false,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.optional_bool(key); });
  }
  // A list of texts that may be absent or null (both leave it empty); another
  // type or an element that is not text is refused.
  Fields& field(std::string_view key, std::optional<std::vector<std::string>> Args::*member, const Prop& prop) {
    return row(key, prop.with_type("array"), false, [key = std::string(key), member](ArgReader& r, Args& a) {
      const base::Json& given = r.arguments();
      if (!given.is_object()) return;
      const auto it = given.find(key);
      if (it == given.end() || it->is_null()) return;
      a.*member = r.string_list(key, false);
    });
  }
  // An optional value of any JSON type, unread: the call decides what it
  // takes. Absent or null leaves it empty; the schema shows `type`.
  Fields& field(std::string_view key, std::optional<base::Json> Args::*member, std::string_view type,
                const Prop& prop) {
    return row(key, prop.with_type(type), false,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.optional_value(key); });
  }
  // An optional signed 64-bit integer; a fraction or a value out of range is
  // refused.
  Fields& field(std::string_view key, std::optional<int64_t> Args::*member, const Prop& prop) {
    return row(key, prop.with_type("integer"), false,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.optional_int(key); });
  }
  // A text key the schema does not show, read like an optional text: absent
  // or null leaves it empty, a value that is not text is refused.
  Fields& unlisted(std::string_view key, std::optional<std::string> Args::*member) {
    return hidden_row(
        key, [key = std::string(key), member](ArgReader& reader, Args& a) { a.*member = reader.optional_string(key); });
  }
  // The array form must hold one value per field: a shorter array is
  // refused rather than read with its tail absent.
  Fields& exact_array_length() {
    exact_length_ = true;
    return *this;
  }
  // The row just added is a field the schema does not offer: it keeps its
  // place in the array form.
  Fields& unshown() {
    rows_.back().shown = false;
    return *this;
  }
  // A second name of the text field `of`, read into the same member (its
  // row comes after the field's own): a value under both names is refused
  // as "duplicate field `of`". Neither shown nor a place in the array form.
  Fields& alias(std::string_view key, std::optional<std::string> Args::*member, std::string_view of) {
    return hidden_row(key, [key = std::string(key), of = std::string(of), member](ArgReader& reader, Args& a) {
      std::optional<std::string> value = reader.optional_string(key);
      if (!value) return;
      if (a.*member || reader.arguments().contains(of)) reader.fail("duplicate field `" + of + "`");
      a.*member = std::move(value);
    });
  }
  // A field whose reading no other row covers: its schema `property` and a
  // reader of its own, which fails through the ArgReader.
  Fields& custom(std::string_view key, base::Json property, std::function<void(ArgReader&, Args&)> read) {
    return row(key, std::move(property), false, std::move(read));
  }
  // Every member of the object that no row names, in order, handed to
  // `take` as one object after the rows are read (empty in the array form,
  // which has no names to spare).
  Fields& rest(void (*take)(base::Json members, Args& args)) {
    rest_ = take;
    return *this;
  }
  // The schema lists these shown rows first, in this order, then the other
  // shown rows in row order; reading keeps row order.
  Fields& schema_order(std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) schema_order_.emplace_back(k);
    return *this;
  }

  // Reads every row; the reader keeps the first failure.
  Args read(ArgReader& reader) const {
    Args args{};
    for (const Row& r : rows_) r.read(reader, args);
    if (rest_) {
      base::Json members = base::Json::object();
      const base::Json& given = reader.arguments();
      if (given.is_object()) {
        for (const auto& [key, value] : given.items()) {
          if (!names(key)) members[key] = value;
        }
      }
      rest_(std::move(members), args);
    }
    return args;
  }

  // The record, or the first failure's message. A JSON array is read like
  // the object whose keys are the fields, in row order: ["a", "b"] stands
  // for {"first": "a", "second": "b"}.
  std::expected<Args, std::string> read_json(const base::Json& arguments) const {
    base::Json by_key;
    const base::Json* object = &arguments;
    if (arguments.is_array()) {
      auto mapped = keyed(arguments);
      if (!mapped) return std::unexpected(std::move(mapped.error()));
      by_key = std::move(*mapped);
      object = &by_key;
    }
    ArgReader reader(*object);
    Args args = read(reader);
    if (reader.error()) return std::unexpected(*reader.error());
    return args;
  }
  // The same, moving what it reads out of `arguments` (see ArgReader).
  std::expected<Args, std::string> read_json(base::Json&& arguments) const {
    if (arguments.is_array()) return read_json(std::as_const(arguments));
    ArgReader reader(arguments, ArgReader::Consuming{});
    Args args = read(reader);
    if (reader.error()) return std::unexpected(*reader.error());
    return args;
  }

  // {"type":"object","properties":{key:{"type":..,..},..},"required":[..]}
  base::Json schema() const {
    base::Json properties = base::Json::object();
    base::Json required = base::Json::array();
    for (const std::string& key : schema_order_) {
      for (const Row& r : rows_) {
        if (r.shown && r.key == key) properties[r.key] = r.property;
      }
    }
    for (const Row& r : rows_) {
      if (!r.shown) continue;
      if (!properties.contains(r.key)) properties[r.key] = r.property;
      if (r.listed_required) required.push_back(r.key);
    }
    base::Json schema = base::Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    return schema;
  }

 private:
  struct Row {
    std::string key;
    base::Json property;
    bool listed_required = false;
    bool shown = true;
    std::function<void(ArgReader&, Args&)> read;
    // Has a place in the array form; unlisted keys, aliases and the rest do
    // not.
    bool positional = true;
  };

  Fields& row(std::string_view key, base::Json property, bool listed_required,
              std::function<void(ArgReader&, Args&)> read) {
    rows_.push_back(Row{std::string(key), std::move(property), listed_required, true, std::move(read), true});
    return *this;
  }
  // A key read but neither shown nor given a place in the array form.
  Fields& hidden_row(std::string_view key, std::function<void(ArgReader&, Args&)> read) {
    rows_.push_back(Row{std::string(key), {}, false, false, std::move(read), false});
    return *this;
  }
  Fields& optional_text(std::string_view key, std::optional<std::string> Args::*member, const Prop& prop,
                        bool listed_required) {
    return row(key, prop.with_type("string"), listed_required,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.optional_string(key); });
  }
  template <class Item>
  Fields& record_list(std::string_view key, std::vector<Item> Args::*member, const Prop& prop, bool required) {
    return row(key, prop.with_type("array"), required,
               [key = std::string(key), member, required](ArgReader& r, Args& a) {
                 const std::vector<const base::Json*> elements = r.list(key, required);
                 std::vector<Item> items;
                 items.reserve(elements.size());
                 for (size_t i = 0; i < elements.size(); ++i) {
                   // read_json: an item may be an array too.
                   auto item = Item::fields().read_json(*elements[i]);
                   if (!item) {
                     r.fail(item.error() + " in `" + key + "[" + std::to_string(i) + "]`");
                     return;
                   }
                   items.push_back(std::move(*item));
                 }
                 a.*member = std::move(items);
               });
  }
  Fields& text_list(std::string_view key, std::vector<std::string> Args::*member, const Prop& prop, bool required) {
    return row(key, prop.with_type("array"), required,
               [key = std::string(key), member, required](ArgReader& r, Args& a) {
                 a.*member = r.string_list(key, required);
               });
  }

  std::expected<base::Json, std::string> keyed(const base::Json& elements) const {
    std::vector<std::string> keys;
    for (const Row& r : rows_) {
      if (r.positional) keys.push_back(r.key);
    }
    return keyed_by_position(elements, keys, exact_length_);
  }
  // Whether a row reads `key`.
  bool names(std::string_view key) const {
    for (const Row& r : rows_) {
      if (r.key == key) return true;
    }
    return false;
  }

  std::vector<Row> rows_;
  bool exact_length_ = false;
  std::vector<std::string> schema_order_;
  void (*rest_)(base::Json members, Args& args) = nullptr;
};

}  // namespace agent::tools
