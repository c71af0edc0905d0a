/*
 * Renders JSON schemas in two styles through two separate recursions: ts_type_at builds
 * TypeScript-like types for the Returns block, and type_label_at builds one-line labels for the
 * Input list. The section writers parse the schema text with parse_schema, then append to the
 * caller's string. The small readers at the top answer null or an empty list for a part with the
 * wrong shape, so a malformed schema gives a vaguer text and not an error. The two styles differ
 * in places, so a change to one does not carry over to the other.
 */
#include "agent/tools/integrations/schema_render.h"

#include <algorithm>

#include "base/utf8.h"

namespace agent::tools::integrations {
namespace {

// Applies to the TypeScript style; type_label_at lists every enum value.
constexpr size_t kEnumMembers = 12;
constexpr size_t kCommentChars = 80;
// 77 characters plus "..." make 80, so a shortened comment is as long as the longest uncut one.
constexpr size_t kCommentCut = 77;

// The pointer leads into `object`, so it is good only while that value lives unchanged. Null
// covers both a missing key and a value that is not an object.
const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty array counts as absent, so a schema with "enum": [] falls through to its other
// keywords.
const base::Json* nonempty_array(const base::Json& object, std::string_view key) {
  const base::Json* v = member(object, key);
  return v && v->is_array() && !v->empty() ? v : nullptr;
}

// Sorting makes the output independent of the order in which the object stores its keys. Callers
// must pass an object, since key() throws for other values.
std::vector<std::string> sorted_keys(const base::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A "required" that is missing or not an array gives an empty list, and every field is then shown
// as optional.
std::vector<std::string> required_names(const base::Json& schema) {
  std::vector<std::string> names;
  const base::Json* req = member(schema, "required");
  if (req && req->is_array()) {
    for (const auto& item : *req) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string compact_or_unknown(const base::Json& value) {
  try {
    // Strict handling throws on a string that is not valid UTF-8, and the catch below turns that
    // into "unknown". Strings keep their quotes, as a TypeScript literal needs.
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception&) {
    return "unknown";
  }
}

// `nesting` counts every level of recursion, unions included, so a chain of
// anyOf/oneOf/items from outside cannot take the stack; `depth` is the
// display depth that only objects with properties stop at.
std::string ts_type_at(const base::Json& schema, size_t depth, size_t limit, size_t nesting);

// `depth` is passed on unchanged because a union adds no indentation; only `nesting` grows.
std::string ts_union(const base::Json& items, size_t depth, size_t limit, size_t nesting) {
  std::vector<std::string> seen;
  for (const auto& item : items) {
    std::string t = ts_type_at(item, depth, limit, nesting + 1);
    // Duplicates are judged by rendered text: integer, number and null give "number | null", since
    // the first two both read "number".
    if (!contains(seen, t)) seen.push_back(std::move(t));
  }
  if (seen.empty()) return "unknown";
  return base::join(seen, " | ");
}

// Without properties the object is shown as a map: additionalProperties false gives "{}", a schema
// gives "Record<string, T>", and true or absent gives "Record<string, unknown>".
std::string ts_object(const base::Json& schema, size_t depth, size_t limit, size_t nesting) {
  const base::Json* props = member(schema, "properties");
  if (!props || !props->is_object() || props->empty()) {
    const base::Json* extra = member(schema, "additionalProperties");
    if (extra && extra->is_boolean() && !extra->get<bool>()) return "{}";
    if (extra && extra->is_object()) return "Record<string, " + ts_type_at(*extra, depth + 1, limit, nesting + 1) + ">";
    return "Record<string, unknown>";
  }
  // Tested after the map cases, so a Record still shows its form at the limit and only an object
  // with listed fields is shortened.
  if (depth >= limit) return "{ /* nested; deeper fields omitted */ }";
  const std::vector<std::string> required = required_names(schema);
  std::string out = "{\n";
  for (const std::string& key : sorted_keys(*props)) {
    // The const operator[] requires the key to exist; it does, because the keys were read from
    // this same object.
    const base::Json& prop = (*props)[key];
    // At depth 0 fields are indented by 2 and the closing brace by 0; at depth 1 by 4 and 2. A
    // nested object's closing brace therefore lines up with the field that holds it.
    out.append(2 * (depth + 1), ' ');
    out += key;
    if (!contains(required, key)) out += "?";
    out += ": ";
    out += ts_type_at(prop, depth + 1, limit, nesting + 1);
    out += ";";
    const base::Json* d = member(prop, "description");
    if (d && d->is_string()) {
      const std::string_view text = base::trim(d->get_ref<const std::string&>());
      if (!text.empty()) {
        out += "  // ";
        // Measured in characters, not bytes: 80 pass whole, 81 are cut to 77 plus the dots.
        if (base::count_scalars(text) <= kCommentChars) {
          out += text;
        } else {
          out += base::prefix_chars(text, kCommentCut);
          out += "...";
        }
      }
    }
    out += "\n";
  }
  out.append(2 * depth, ' ');
  out += "}";
  return out;
}

// The order of the tests decides what wins: enum, anyOf, oneOf, type, then a guess from the object
// keywords. A schema with both enum and type is shown by its values.
std::string ts_type_at(const base::Json& schema, size_t depth, size_t limit, size_t nesting) {
  if (!schema.is_object() || nesting > kMaxNesting) return "unknown";
  if (const base::Json* values = nonempty_array(schema, "enum")) {
    std::vector<std::string> members;
    for (size_t i = 0; i < values->size() && i < kEnumMembers; ++i) members.push_back(compact_or_unknown((*values)[i]));
    // With 13 values the first 12 are written out and "string" stands for the rest, so the reader
    // does not take the list as complete.
    if (values->size() > kEnumMembers) members.push_back("string");
    return base::join(members, " | ");
  }
  if (const base::Json* any = nonempty_array(schema, "anyOf")) return ts_union(*any, depth, limit, nesting);
  if (const base::Json* one = nonempty_array(schema, "oneOf")) return ts_union(*one, depth, limit, nesting);
  std::optional<std::string> type;
  if (const base::Json* t = member(schema, "type")) {
    if (t->is_string()) {
      type = t->get<std::string>();
    } else if (t->is_array()) {
      // For a list of types the first one that is not "null" is used: ["null", "string"] is shown
      // as "string".
      for (const auto& item : *t) {
        if (item.is_string() && item.get_ref<const std::string&>() != "null") {
          type = item.get<std::string>();
          break;
        }
      }
      // Reached when the list names no type but "null"; the second pass then picks that up.
      if (!type) {
        for (const auto& item : *t) {
          if (item.is_string()) {
            type = item.get<std::string>();
            break;
          }
        }
      }
    }
  }
  if (type) {
    if (*type == "null") return "null";
    if (*type == "array") {
      const base::Json* items = member(schema, "items");
      const std::string t =
          items && items->is_object() ? ts_type_at(*items, depth + 1, limit, nesting + 1) : std::string("unknown");
      // Without the brackets, "string | null[]" would read as a string or an array of nulls. The
      // search also hits a union inside an object's field, where the extra brackets change nothing
      // in the meaning.
      if (t.find(" | ") != std::string::npos) return "(" + t + ")[]";
      return t + "[]";
    }
    if (*type == "object") return ts_object(schema, depth, limit, nesting);
    if (*type == "string") return "string";
    if (*type == "number" || *type == "integer") return "number";
    if (*type == "boolean") return "boolean";
    return "unknown";
  }
  // No usable type: listed properties, or additionalProperties with any value, are taken as a sign
  // of an object.
  const base::Json* props = member(schema, "properties");
  if ((props && props->is_object() && !props->empty()) || member(schema, "additionalProperties")) {
    return ts_object(schema, depth, limit, nesting);
  }
  return "unknown";
}

// Strings appear without quotes in labels, unlike in the TypeScript style.
std::string enum_value_text(const base::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return compact_or_unknown(value);
}

std::string type_label_at(const base::Json* schema, size_t nesting);

// Members that are not objects are skipped, and equal labels are kept, so two string members give
// "string | string".
std::string union_label(const base::Json& members, size_t nesting) {
  std::vector<std::string> labels;
  for (const auto& item : members) {
    if (item.is_object()) labels.push_back(type_label_at(&item, nesting + 1));
  }
  if (labels.empty()) return "any";
  return base::join(labels, " | ");
}

// Names a type without going into an object's fields. oneOf is tested before anyOf here, the
// reverse of ts_type_at, which matters for a schema that has both.
std::string type_label_at(const base::Json* schema, size_t nesting) {
  if (!schema || !schema->is_object()) return "any";
  if (nesting > kMaxNesting) return "unknown";
  if (const base::Json* values = nonempty_array(*schema, "enum")) {
    std::vector<std::string> parts;
    for (const auto& v : *values) parts.push_back(enum_value_text(v));
    return "enum: " + base::join(parts, ",");
  }
  if (const base::Json* one = nonempty_array(*schema, "oneOf")) return union_label(*one, nesting);
  if (const base::Json* any = nonempty_array(*schema, "anyOf")) return union_label(*any, nesting);
  const base::Json* t = member(*schema, "type");
  // Only a single type name is read; a list such as ["string", "null"] ends as "any".
  if (t && t->is_string()) {
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "array") {
      const base::Json* items = member(*schema, "items");
      if (items && items->is_object()) return "array of " + type_label_at(items, nesting + 1);
      return "array";
    }
    if (type == "object" || type == "string" || type == "boolean" || type == "null") return type;
    if (type == "number" || type == "integer") return "number";
  }
  return "any";
}

}  // namespace

base::Json parse_schema(std::string_view text) {
  if (text.empty()) return nullptr;
  // Values nested past kMaxJsonDepth are dropped while parsing: copying or
  // writing a value recurses, so none deeper may exist at all.
  const base::Json::parser_callback_t bounded = [](int depth, base::Json::parse_event_t, base::Json&) {
    return depth <= static_cast<int>(kMaxJsonDepth);
  };
  base::Json value = base::Json::parse(text, bounded, /*allow_exceptions=*/false);
  // With exceptions off, text that is not JSON comes back as a discarded value; it is turned into
  // null here so callers need to test only for that.
  if (value.is_discarded()) return nullptr;
  return value;
}

// `depth` sets the starting indentation and counts toward depth_limit; the nesting count starts at
// 0 whatever the depth.
std::string ts_type(const base::Json& schema, size_t depth, size_t depth_limit) {
  return ts_type_at(schema, depth, depth_limit, 0);
}

std::string skill_type_label(const base::Json* schema) { return type_label_at(schema, 0); }

std::string skill_property_description(const base::Json* schema) {
  if (!schema) return "";
  const base::Json* d = member(*schema, "description");
  if (!d || !d->is_string()) return "";
  return std::string(base::trim(d->get_ref<const std::string&>()));
}

// Empty text, text that is not JSON and a schema without properties all end as "none", because
// member() answers null for a value that is not an object.
void write_skill_input_section(std::string& out, std::string_view input_schema) {
  const base::Json schema = parse_schema(input_schema);
  const base::Json* props = member(schema, "properties");
  if (!props || !props->is_object() || props->empty()) {
    out += "\n**Input:** none\n\n";
    return;
  }
  const std::vector<std::string> required = required_names(schema);
  out += "\n**Input:**\n\n";
  for (const std::string& key : sorted_keys(*props)) {
    const base::Json& prop = (*props)[key];
    // A property may be a bare true or false in place of a schema; null makes it show as "any"
    // with no description.
    const base::Json* as_object = prop.is_object() ? &prop : nullptr;
    out += "- `";
    out += key;
    // The mark goes inside the backticks: an optional number field is written as "- `limit?`
    // number", followed by " - " and its description if it has one.
    if (!contains(required, key)) out += "?";
    out += "` ";
    out += skill_type_label(as_object);
    const std::string description = skill_property_description(as_object);
    if (!description.empty()) out += " - " + description;
    out += "\n";
  }
  out += "\n";
}

void write_skill_returns_section(std::string& out, std::string_view action_name, std::string_view output_schema,
                                 size_t depth_limit, size_t char_cap) {
  const base::Json schema = parse_schema(output_schema);
  // An empty or unreadable schema says nothing about the output, so no block is written. An
  // explicit null type is different and is stated as "none" below.
  if (!schema.is_object() || schema.empty()) return;
  std::string text = ts_type(schema, 0, depth_limit);
  if (text == "null") {
    out += "**Returns:** none\n\n";
    return;
  }
  // The cap counts characters for the test and the cut alike.
  if (base::count_scalars(text) > char_cap) text = std::string(base::prefix_chars(text, char_cap)) + "\n// … truncated";
  // The text was cut before being wrapped, so the code fence still closes. After a cut the text
  // ends in a comment line, and the semicolon lands on that line.
  out += "**Returns:**\n\n```ts\ntype " + action_type_name(action_name) + "Output = " + text + ";\n```\n\n";
}

// Drops '-', '_' and spaces and capitalises the letter after each: "post-message" becomes
// "PostMessage". Only ASCII letters are raised, and other characters are copied as they are.
std::string action_type_name(std::string_view action_name) {
  std::string out;
  bool start = true;
  for (char c : action_name) {
    if (c == '-' || c == '_' || c == ' ') {
      start = true;
      continue;
    }
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = false;
    out += c;
  }
  return out;
}

}  // namespace agent::tools::integrations
