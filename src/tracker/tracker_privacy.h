// Which log fields may leave the process in tracker reports (breadcrumb
// data, event extras, log record attributes), and the report data of one log
// event built under that rule.
//
// The rule, by the field name's segments (split at '_', '.', '-', lower-cased):
// - secrets: a segment "authorization", "auth", "bearer", "token", "secret",
//   "password", "passwd", "key", "apikey", "dsn", "cookie", "credential" or
//   "credentials" drops the field, whatever its value;
// - tool and model data: a segment "input", "output", "arguments", "argument",
//   "args", "content", "text", "prompt", "preview", "result", "body", "stdout"
//   or "stderr" drops
//   a field that holds text (counts such as `input_tokens` stay).
// Every text that does leave (messages, field values) has its credentials
// masked first (base::scrub_credentials).
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "telemetry/fields.h"
#include "telemetry/log_record.h"

namespace tracker {

bool is_private_field(std::string_view name, const telemetry::FieldValue& value);

// A field value as JSON (strings, numbers, bools; Bare as its text), texts
// scrubbed of credentials.
base::Json field_json(const telemetry::FieldValue& value);

// The fields of the event's spans (outermost first) and then its own, the
// later of two fields with one name winning, private ones left out.
base::Json report_data(const telemetry::LogRecord& record);

}  // namespace tracker
