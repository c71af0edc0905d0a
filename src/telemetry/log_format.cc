/*
 * Renders an event by appending pieces to one growing string, in the order time, level, spans,
 * target, message, fields. append_fields serves both spans and events, and append_field_value
 * picks the form by the type held: strings are quoted, while Bare values share the message's
 * control-character escaping. Doubles go through format_f64, which takes the shortest digits from
 * to_chars and places the decimal point itself.
 */
#include "telemetry/log_format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace telemetry {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

void append_unicode_escape(std::string& out, char32_t cp) {
  char buf[16];
  // The longest result is eight hex digits plus four framing characters and the terminator, 13
  // bytes, so the buffer cannot be outgrown.
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<size_t>(n));
}

bool append_short_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\0': out += "\\0"; return true;
    case U'\t': out += "\\t"; return true;
    case U'\r': out += "\\r"; return true;
    case U'\n': out += "\\n"; return true;
    default: return false;
  }
}

// Messages and bare values: only control characters are escaped, so the text
// stays on one line and cannot carry terminal escapes.
void append_controls_escaped(std::string& out, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Printable ASCII is copied as is, quotes and backslashes included. DEL (0x7f) is left out so
    // that it reaches the category check.
    if (byte >= 0x20 && byte < 0x7f) {
      out += text[pos++];
      continue;
    }
    const size_t start = pos;
    const char32_t cp = base::decode_utf8(text, pos);
    // U+2028 and U+2029 are separators, not category Cc, so they are named here; some readers
    // break lines at them.
    if (utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CC || cp == 0x2028 || cp == 0x2029) {
      if (!append_short_escape(out, cp)) append_unicode_escape(out, cp);
    } else if (cp == 0xFFFD && (pos - start) == 1) {
      // A length of one means the decoder put U+FFFD in place of a bad byte. A real U+FFFD takes
      // three bytes and is copied by the branch below.
      base::append_utf8(out, cp);  // an invalid byte
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
}

void append_field_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_debug_str(out, v);
        } else if constexpr (std::is_same_v<T, Bare>) {
          append_controls_escaped(out, v.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Without its own branch a bool would reach to_string and print as 1 or 0.
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += format_f64(v);
        } else {
          out += std::to_string(v);
        }
      },
      value.value());
}

void append_painted(std::string& out, std::string_view style, std::string_view text, bool ansi) {
  // Each piece carries its own reset, so a style cannot run on into the unstyled field value that
  // follows.
  if (ansi) out += style;
  out += text;
  if (ansi) out += kReset;
}

void append_fields(std::string& out, const Fields& fields, bool ansi, bool leading_space) {
  // Inside a span the first field follows the brace directly; after the message even the first one
  // needs a space.
  bool first = !leading_space;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    append_painted(out, kItalic, f.name, ansi);
    append_painted(out, kDim, "=", ansi);
    append_field_value(out, f.value);
  }
}

std::string_view level_column(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

}  // namespace

double FieldValue::float_as_double(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[32];
  // Widening 0.1f directly gives 0.10000000149011612. Printing the shortest float digits, "0.1",
  // and reading them back as a double gives 0.1.
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

void append_debug_str(std::string& out, std::string_view text) { base::append_quoted_literal(out, text); }

std::string format_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  if (std::signbit(value)) out += '-';
  const double abs = std::fabs(value);
  // Zero lies below the 1e-4 limit further down and would otherwise come out as "0e0".
  if (abs == 0.0) return out + "0.0";

  // Shortest round-trip digits and the decimal exponent of the first one.
  char buf[64];
  // 123456.789 becomes "1.23456789e+05", which yields the digits "123456789" and exponent 5.
  const auto res = std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  if (abs >= 1e-4 && abs < 1e16) {
    if (exponent >= 0) {
      // Exponent 5 means six integer digits, giving "123456" and "789" around the point. For 100.0
      // the only digit is "1", so two zeros are added and then ".0".
      const auto int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // 0.0001 has exponent -4, so three zeros go between the point and the digit 1.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Outside the plain range the point follows the first digit: 0.000015 gives "1.5e-5", and a lone
  // digit gets no point, as in "1e16".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

std::string format_line(const LogRecord& record, bool ansi) {
  std::string out;
  out.reserve(128 + record.message.size());
  append_painted(out, kDim, base::format_rfc3339_micros(record.time), ansi);
  out += ' ';
  append_painted(out, level_colour(record.level), level_column(record.level), ansi);
  out += ' ';
  for (const Span& span : record.spans) {
    append_painted(out, kBold, span.name, ansi);
    if (!span.fields.empty()) {
      append_painted(out, kBold, "{", ansi);
      append_fields(out, span.fields, ansi, false);
      append_painted(out, kBold, "}", ansi);
    }
    append_painted(out, kDim, ":", ansi);
  }
  // Spans are joined by colons alone, so one space after the last separates the whole group from
  // the target.
  if (!record.spans.empty()) out += ' ';
  append_painted(out, kDim, record.target, ansi);
  append_painted(out, kDim, ":", ansi);
  out += ' ';
  append_controls_escaped(out, record.message);
  append_fields(out, record.fields, ansi, true);
  return out;
}

}  // namespace telemetry
