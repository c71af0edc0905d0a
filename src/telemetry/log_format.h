// The text formatter: one log event as one line, in the layout of the de-facto
// standard structured text format (tracing-subscriber's "full" formatter):
//
//   2026-12-21T21:08:24.123456Z  INFO outer{a=1}:inner: agent::x: message k="v" n=2
//
// UTC time with microseconds, the level right-aligned in five columns, the
// spans from the outermost, each `name` plus `{fields}` when it has fields and
// a colon, joined without spaces and followed by one space (nothing when there
// is no span), the target and ": ", the message, then ` name=value` per field.
// Strings are shown in Rust debug form (double-quoted, `\"`, `\\`, `\n`, `\t`,
// `\r`, `\0`, `\u{1b}` for other non-printables); integers and bools bare;
// doubles in Rust's shortest form ("1.0", "0.1", "1e16", "NaN", "inf").
// The message is written as is, except that control characters are escaped
// the same way, so a message can never break the one-line-per-event rule of
// standard output, which the host also reads JSON notices from.
//
// With colour (ESC = \x1b, reset = ESC[0m):
//   ESC[2m<time>ESC[0m ' '         timestamp dimmed
//   ESC[35mTRACE / ESC[34mDEBUG / ESC[32m INFO / ESC[33m WARN / ESC[31mERROR, reset, ' '
//   ESC[1m<span>ESC[0m [ESC[1m{ESC[0m<fields>ESC[1m}ESC[0m] ESC[2m:ESC[0m   per span
//   ESC[2m<target>ESC[0mESC[2m:ESC[0m ' '
//   field: ESC[3m<name>ESC[0mESC[2m=ESC[0m<value>   (in spans too)
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "telemetry/log_record.h"

namespace telemetry {

// The whole line without its trailing newline.
std::string format_line(const LogRecord& record, bool ansi);

// Rust's debug form of a string: quoted and escaped.
void append_debug_str(std::string& out, std::string_view text);
// Rust's debug form of a double.
std::string format_f64(double value);

}  // namespace telemetry
