#include "base/json.h"
#include "base/json_duplicates.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"

namespace base {
namespace {

// Builds the DOM as nlohmann's own SAX DOM builder does, keeps the byte
// offset of a fault, and (when asked) refuses a key that the current object
// already has. A long string value is moved out of the reader's buffer
// rather than copied: an answer may carry one string of tens of megabytes.
class OffsetSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `known`: when not empty, only these keys are refused twice.
  OffsetSax(Json& root, bool refuse_duplicates, std::initializer_list<std::string_view> known = {})
      : root_(root), refuse_duplicates_(refuse_duplicates), known_(known) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(value); }
  bool string(string_t& value) {
    // A short one is copied, so the reader keeps its buffer for the next.
    if (value.size() >= kMovedStringBytes) return put(std::move(value));
    return put(value);
  }
  bool binary(binary_t& value) { return put(std::move(value)); }

  bool start_object(std::size_t /*size*/) {
    keys_.emplace_back();
    containers_.push_back(place(Json::value_t::object));
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    containers_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    if (refuse_duplicates_ && checked(k) && !keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    // A key given again (when allowed) keeps its place and takes the later value.
    member_ = &(*containers_.back())[k];
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    containers_.push_back(place(Json::value_t::array));
    return true;
  }
  bool end_array() {
    containers_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_id_ = ex.id;
    return false;
  }

  // The key given twice, as read.
  const std::optional<std::string>& duplicate() const { return duplicate_; }
  std::size_t error_position() const { return error_position_; }

 private:
  static constexpr std::size_t kMovedStringBytes = 4096;

  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }

  // The value where the reader stands: the root, the next element of the
  // open array, or the member whose key came last.
  template <class Value>
  Json* place(Value&& value) {
    if (containers_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& open = *containers_.back();
    if (open.is_array()) {
      open.push_back(Json(std::forward<Value>(value)));
      return &open.back();
    }
    *member_ = Json(std::forward<Value>(value));
    return member_;
  }

  bool checked(const string_t& k) const {
    if (known_.size() == 0) return true;
    for (std::string_view key : known_) {
      if (key == k) return true;
    }
    return false;
  }

  Json& root_;
  std::vector<Json*> containers_;  // the open arrays and objects, innermost last
  Json* member_ = nullptr;
  const bool refuse_duplicates_;
  std::initializer_list<std::string_view> known_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::optional<std::string> duplicate_;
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

// A reader for long texts that feeds the same handler as nlohmann's reader
// but decodes each string once, straight into a buffer of its final size:
// nlohmann's reader keeps a string's decoded and raw bytes in two buffers
// that grow by doubling, so one long string was held three times and more.
// It accepts only what it is sure nlohmann's reader accepts in the same way;
// anything else (a fault, a byte-order mark, a number out of range) is left
// to that reader, whose verdict and fault offsets count.
class LongTextReader {
 public:
  enum class Outcome { kRead, kRefused, kUnsure };

  LongTextReader(std::string_view text, OffsetSax& sax) : text_(text), sax_(sax) {}

  Outcome read() {
    if (!is_valid_utf8(text_)) return Outcome::kUnsure;
    std::vector<char> open;  // '{' and '[' of the containers we are in
    skip_space();
    for (;;) {
      // A value.
      if (at_ == text_.size()) return Outcome::kUnsure;
      const char c = text_[at_];
      bool empty_container = false;
      if (c == '{' || c == '[') {
        ++at_;
        if (c == '{') {
          sax_.start_object(static_cast<std::size_t>(-1));
        } else {
          sax_.start_array(static_cast<std::size_t>(-1));
        }
        skip_space();
        const char close = c == '{' ? '}' : ']';
        if (at_ < text_.size() && text_[at_] == close) {
          ++at_;
          if (c == '{') {
            sax_.end_object();
          } else {
            sax_.end_array();
          }
          empty_container = true;
        } else {
          open.push_back(c);
          if (c == '{') {
            const Outcome member = key();
            if (member != Outcome::kRead) return member;
          }
          continue;
        }
      }
      if (!empty_container) {
        if (c == '"') {
          std::optional<std::string> value = string();
          if (!value) return Outcome::kUnsure;
          sax_.string(*value);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!number()) return Outcome::kUnsure;
        } else if (text_.substr(at_, 4) == "true") {
          at_ += 4;
          sax_.boolean(true);
        } else if (text_.substr(at_, 5) == "false") {
          at_ += 5;
          sax_.boolean(false);
        } else if (text_.substr(at_, 4) == "null") {
          at_ += 4;
          sax_.null();
        } else {
          return Outcome::kUnsure;
        }
      }
      // What follows a value: the end, a comma or the close of its container.
      for (;;) {
        skip_space();
        if (open.empty()) return at_ == text_.size() ? Outcome::kRead : Outcome::kUnsure;
        if (at_ == text_.size()) return Outcome::kUnsure;
        const char next = text_[at_++];
        if (next == ',') {
          skip_space();
          if (open.back() == '{') {
            const Outcome member = key();
            if (member != Outcome::kRead) return member;
          }
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return Outcome::kUnsure;
        if (open.back() == '{') {
          sax_.end_object();
        } else {
          sax_.end_array();
        }
        open.pop_back();
      }
    }
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // A member's key and its colon, the reader left at the value.
  Outcome key() {
    if (at_ == text_.size() || text_[at_] != '"') return Outcome::kUnsure;
    std::optional<std::string> name = string();
    if (!name) return Outcome::kUnsure;
    if (!sax_.key(*name)) return Outcome::kRefused;
    skip_space();
    if (at_ == text_.size() || text_[at_] != ':') return Outcome::kUnsure;
    ++at_;
    skip_space();
    return Outcome::kRead;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at `i`.
  std::optional<char32_t> code_unit(std::size_t i) const {
    if (i + 4 > text_.size()) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_digit(text_[i + k]);
      if (d < 0) return std::nullopt;
      unit = unit * 16 + static_cast<char32_t>(d);
    }
    return unit;
  }

  // The code point of the \u escape at `i` (its backslash), and the bytes
  // the escape (with its low surrogate) takes.
  std::optional<std::pair<char32_t, std::size_t>> unicode_escape(std::size_t i) const {
    const std::optional<char32_t> high = code_unit(i + 2);
    if (!high || (*high >= 0xDC00 && *high <= 0xDFFF)) return std::nullopt;
    if (*high < 0xD800 || *high > 0xDBFF) return std::pair{*high, std::size_t{6}};
    if (i + 8 > text_.size() || text_[i + 6] != '\\' || text_[i + 7] != 'u') return std::nullopt;
    const std::optional<char32_t> low = code_unit(i + 8);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    return std::pair{0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00), std::size_t{12}};
  }

  static std::size_t utf8_size(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

  static char simple_escape(char c) {
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return 0;
    }
  }

  // The string at the reader (its opening quote): measured first, then
  // decoded into a buffer of exactly its size.
  std::optional<std::string> string() {
    const std::size_t begin = at_ + 1;
    std::size_t size = 0;
    std::size_t i = begin;
    for (;;) {
      if (i == text_.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') break;
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        ++size;
        ++i;
        continue;
      }
      if (i + 1 == text_.size()) return std::nullopt;
      if (text_[i + 1] == 'u') {
        const auto escape = unicode_escape(i);
        if (!escape) return std::nullopt;
        size += utf8_size(escape->first);
        i += escape->second;
      } else {
        if (simple_escape(text_[i + 1]) == 0) return std::nullopt;
        ++size;
        i += 2;
      }
    }
    const std::size_t end = i;
    std::string out;
    out.reserve(size);
    std::size_t plain = begin;  // start of the run not yet copied
    for (i = begin; i < end;) {
      if (text_[i] != '\\') {
        ++i;
        continue;
      }
      out.append(text_.substr(plain, i - plain));
      if (text_[i + 1] == 'u') {
        const auto escape = unicode_escape(i);
        append_utf8(out, escape->first);
        i += escape->second;
      } else {
        out.push_back(simple_escape(text_[i + 1]));
        i += 2;
      }
      plain = i;
    }
    out.append(text_.substr(plain, end - plain));
    at_ = end + 1;
    return out;
  }

  // A number in JSON's grammar, with nlohmann's kinds: an integer is
  // unsigned unless it has a sign, a float when it has a fraction or an
  // exponent or does not fit 64 bits.
  bool number() {
    const std::size_t begin = at_;
    std::size_t i = at_;
    auto digits = [&] {
      const std::size_t from = i;
      while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
      return i > from;
    };
    const bool negative = text_[i] == '-';
    if (negative) ++i;
    if (i < text_.size() && text_[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (i < text_.size() && text_[i] == '.') {
      ++i;
      integer = false;
      if (!digits()) return false;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      integer = false;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (!digits()) return false;
    }
    const char* first = text_.data() + begin;
    const char* last = text_.data() + i;
    at_ = i;
    if (integer) {
      if (negative) {
        int64_t value = 0;
        if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
          sax_.number_integer(value);
          return true;
        }
      } else {
        uint64_t value = 0;
        if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
          sax_.number_unsigned(value);
          return true;
        }
      }
    }
    double value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || !std::isfinite(value)) return false;
    sax_.number_float(value, std::string());
    return true;
  }

  std::string_view text_;
  OffsetSax& sax_;
  std::size_t at_ = 0;
};

// Texts from this size on are read by LongTextReader first.
constexpr std::size_t kLongText = 256u << 10;

enum class Duplicates { kKept, kRefused, kRefusedNamed };

// The refusal of a key given twice: named only for a caller whose text's
// author reads it, since a key may hold anything.
Error duplicate_refusal(Duplicates duplicates, const std::string& key) {
  if (duplicates == Duplicates::kRefusedNamed) return Error(duplicate_field_message(key));
  return Error("duplicate key in JSON object");
}

Result<Json> parse_with(std::string_view text, Duplicates duplicates,
                        std::initializer_list<std::string_view> known = {}) {
  TRY(refuse_nul(text));
  const bool refuse_duplicates = duplicates != Duplicates::kKept;
  if (text.size() >= kLongText) {
    Json root;
    OffsetSax sax(root, refuse_duplicates, known);
    switch (LongTextReader(text, sax).read()) {
      case LongTextReader::Outcome::kRead: return root;
      case LongTextReader::Outcome::kRefused: return std::unexpected(duplicate_refusal(duplicates, *sax.duplicate()));
      case LongTextReader::Outcome::kUnsure: break;
    }
  }
  Json root;
  OffsetSax sax(root, refuse_duplicates, known);
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (sax.duplicate()) return std::unexpected(duplicate_refusal(duplicates, *sax.duplicate()));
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

}  // namespace

Result<StringMap> parse_string_object(const std::string& text) {
  TRY(refuse_nul(text));
  if (auto fast = parse_string_object_fast(text)) return std::move(*fast);
  return parse_string_object_exact(text);
}

// As they are unless they need an escape or a repair, which nlohmann's
// writer makes.
namespace json_escape {
namespace {

// The extra bytes of each byte's escape, by byte value.
constexpr auto kEscapeExtra = [] {
  std::array<uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) extra[static_cast<unsigned char>(c)] = 1;
  return extra;
}();

}  // namespace

bool as_is(char c) { return kEscapeExtra[static_cast<unsigned char>(c)] == 0; }

std::size_t size(std::string_view text) {
  std::size_t n = text.size();
  for (const char c : text) n += kEscapeExtra[static_cast<unsigned char>(c)];
  return n;
}

std::size_t write(char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  out[0] = '\\';
  switch (u) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\r': out[1] = 'r'; return 2;
    default: break;
  }
  out[1] = 'u';
  out[2] = '0';
  out[3] = '0';
  out[4] = kHex[u >> 4];
  out[5] = kHex[u & 0xf];
  return 6;
}

void append(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (as_is(text[i])) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    char escape[6];
    out.append(escape, write(text[i], escape));
  }
  out.append(text.substr(plain));
}

}  // namespace json_escape

void append_compact_string(std::string& out, std::string_view s) {
  if (is_valid_utf8(s)) {
    out.push_back('"');
    json_escape::append(out, s);
    out.push_back('"');
    return;
  }
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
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

Result<Json> parse_strict(std::string_view text) { return parse_with(text, Duplicates::kRefused); }

Result<Json> parse_strict_naming_duplicates(std::string_view text) {
  return parse_with(text, Duplicates::kRefusedNamed);
}

Result<Json> parse_strict_known(std::string_view text, std::initializer_list<std::string_view> known) {
  return parse_with(text, Duplicates::kRefused, known);
}

Result<Json> parse_lenient(std::string_view text) { return parse_with(text, Duplicates::kKept); }

std::string duplicate_field_message(std::string_view key) {
  const std::string_view shown = truncate_utf8(key, kShownKeyBytes);
  const std::string quoted = quoted_literal(shown);
  std::string out = "duplicate field `";
  out.append(quoted, 1, quoted.size() - 2);
  if (shown.size() < key.size()) out += "…";
  out += '`';
  return out;
}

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
