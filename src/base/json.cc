#include "base/json.h"

#include <simdjson.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"

namespace base {
namespace {

// Builds the DOM through nlohmann's own SAX DOM builder, keeps the byte
// offset of a fault, and (when asked) refuses a key that the current object
// already has.
class OffsetSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // `known`: when not empty, only these keys are refused twice.
  OffsetSax(Json& root, bool refuse_duplicates, std::initializer_list<std::string_view> known = {})
      : Base(root, /*allow_exceptions=*/false), refuse_duplicates_(refuse_duplicates), known_(known) {}

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    if (refuse_duplicates_ && checked(k) && !keys_.back().insert(k).second) {
      duplicate_ = true;
      return false;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_id_ = ex.id;
    return false;
  }

  bool duplicate() const { return duplicate_; }
  std::size_t error_position() const { return error_position_; }

 private:
  bool checked(const string_t& k) const {
    if (known_.size() == 0) return true;
    for (std::string_view key : known_) {
      if (key == k) return true;
    }
    return false;
  }

  const bool refuse_duplicates_;
  std::initializer_list<std::string_view> known_;
  std::vector<std::unordered_set<std::string>> keys_;
  bool duplicate_ = false;
  std::size_t error_position_ = 0;
  int error_id_ = 0;
};

// The reader takes a NUL byte for the end of the input, so a value followed
// by a NUL and more text would pass. A raw NUL is never valid JSON (not white
// space, and a string must escape it), so the first one is the fault.
Result<void> refuse_nul(std::string_view text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("invalid JSON at byte " + std::to_string(nul + 1));
  }
  return {};
}

Result<Json> parse_with(std::string_view text, bool refuse_duplicates,
                        std::initializer_list<std::string_view> known = {}) {
  TRY(refuse_nul(text));
  Json root;
  OffsetSax sax(root, refuse_duplicates, known);
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (sax.duplicate()) return fail("duplicate key in JSON object");
  if (!ok) {
    return fail("invalid JSON at byte " + std::to_string(sax.error_position()));
  }
  return root;
}

// The string-object reader on nlohmann's parser, so that its verdict and
// fault offsets are parse_strict's: duplicates refused at any depth, the
// first fault wins. Values go straight into the map; nested values are
// only checked, never built.
class StringObjectSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StringObjectSax(StringMap& out) : out_(out) {}

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  bool number_integer(number_integer_t) { return other_value(); }
  bool number_unsigned(number_unsigned_t) { return other_value(); }
  bool number_float(number_float_t, const string_t&) { return other_value(); }
  bool binary(binary_t&) { return other_value(); }
  bool string(string_t& value) {
    if (in_root_object() && !not_string_) out_.insert_or_assign(key_, std::move(value));
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) root_is_object_ = true;
    other_value();
    ++depth_;
    keys_.emplace_back();
    return true;
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    other_value();
    ++depth_;
    keys_.emplace_back();  // never used: keeps end_object's pop paired
    return true;
  }
  bool end_array() {
    --depth_;
    keys_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = true;
      return false;
    }
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  bool duplicate() const { return duplicate_; }
  std::size_t error_position() const { return error_position_; }
  bool root_is_object() const { return root_is_object_; }
  const std::optional<std::string>& not_string() const { return not_string_; }

 private:
  bool in_root_object() const { return depth_ == 1 && root_is_object_; }
  bool other_value() {
    if (in_root_object() && !not_string_) not_string_ = key_;
    return true;
  }

  StringMap& out_;
  int depth_ = 0;
  bool root_is_object_ = false;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;  // the root object's current key
  std::optional<std::string> not_string_;
  bool duplicate_ = false;
  std::size_t error_position_ = 0;
};

Result<StringMap> parse_string_object_exact(std::string_view text) {
  StringMap out;
  StringObjectSax sax(out);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (sax.duplicate()) return fail("duplicate key in JSON object");
  if (!ok) return fail("invalid JSON at byte " + std::to_string(sax.error_position()));
  if (!sax.root_is_object()) return fail("not a JSON object");
  if (sax.not_string()) return fail("value of '" + *sax.not_string() + "' is not a string");
  return out;
}

// simdjson reads a well-formed string object several times faster than
// nlohmann's parser. It takes only texts both readers judge alike: a \u
// escape (where the two may differ on lone surrogates) and every fault are
// left to the exact reader, which also words the error.
std::optional<StringMap> parse_string_object_fast(const std::string& text) {
  if (text.find("\\u") != std::string::npos) return std::nullopt;
  simdjson::dom::parser parser;  // not kept: it holds buffers as large as the text
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  StringMap out;
  for (simdjson::dom::key_value_pair field : object) {
    std::string_view value;
    if (field.value.get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
    // Files we wrote are sorted: each key goes at the end.
    if (out.empty() || out.rbegin()->first < field.key) {
      out.emplace_hint(out.end(), field.key, value);
    } else if (!out.try_emplace(std::string(field.key), value).second) {
      return std::nullopt;  // a duplicate
    }
  }
  return out;
}

// The bytes to_compact writes for one string: as they are unless they need
// an escape or a repair, which nlohmann's writer makes.
void append_compact_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(),
                                 [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; });
  if (plain && is_valid_utf8(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<StringMap> parse_string_object(const std::string& text) {
  TRY(refuse_nul(text));
  if (auto fast = parse_string_object_fast(text)) return std::move(*fast);
  return parse_string_object_exact(text);
}

std::string compact_string_object(const StringMap& map) {
  std::size_t size = 2;
  for (const auto& [key, value] : map) size += key.size() + value.size() + 6;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out.push_back(',');
    append_compact_string(out, key);
    out.push_back(':');
    append_compact_string(out, value);
  }
  out.push_back('}');
  return out;
}

Result<Json> parse_strict(std::string_view text) { return parse_with(text, /*refuse_duplicates=*/true); }

Result<Json> parse_strict_known(std::string_view text, std::initializer_list<std::string_view> known) {
  return parse_with(text, /*refuse_duplicates=*/true, known);
}

Result<Json> parse_lenient(std::string_view text) { return parse_with(text, /*refuse_duplicates=*/false); }

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

namespace {
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> get_string(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> get_int(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr) return std::nullopt;
  // nlohmann calls an unsigned number an integer too, so the unsigned test
  // comes first: a value past INT64_MAX must not wrap to a negative one.
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> get_uint(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

const Json* get_object(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* get_array(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace base
