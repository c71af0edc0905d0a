#include "proto/codec.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>

#include "base/utf8.h"
#include "telemetry/log.h"

namespace agent {
namespace {

namespace pb = google::protobuf;

const telemetry::Logger log{"agent::proto"};

// The top-level message may hold this many levels of nested messages (and
// unknown groups); protobuf's parser enforces the same bound.
constexpr int kRecursionBudget = 100;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

std::string_view wire_type_name(uint32_t wire_type) {
  switch (wire_type) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kFixed32: return "ThirtyTwoBit";
  }
  return "unknown";
}

uint32_t declared_wire_type(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

// What went wrong and where: the (message, field) pairs being decoded,
// innermost first.
struct Fault {
  std::string description;
  std::vector<std::pair<std::string, std::string>> path;

  std::string text() const {
    std::string out(kDecodeErrorPrefix);
    for (const auto& [message, field] : path) {
      out += message;
      out += '.';
      out += field;
      out += ": ";
    }
    out += description;
    return out;
  }
};

using MaybeFault = std::optional<Fault>;

MaybeFault fault(std::string description) { return Fault{std::move(description), {}}; }

// Walks the encoding of one message against its descriptor with the rules of
// our decoder, which are at least as strict as protobuf's parser: a payload
// it accepts, protobuf parses. It exists because protobuf reports only
// "failed", while we must say what failed and where.
class Walker {
 public:
  explicit Walker(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  // `nested`: the bytes are the body of a length-delimited field, so running
  // past them overruns that field's length rather than the whole input.
  // `record_path`: false for map entries, which are not messages of the
  // service and so do not appear in the path.
  MaybeFault message(const pb::Descriptor& descriptor, int budget, bool nested, bool record_path = true) {
    while (p_ < end_) {
      uint64_t key = 0;
      if (!read_varint(key)) return fault("invalid varint");
      if (key > UINT32_MAX) return fault("invalid key value: " + std::to_string(key));
      const auto wire_type = static_cast<uint32_t>(key & 7);
      const auto number = static_cast<int>(key >> 3);
      if (wire_type > kFixed32) return fault("invalid wire type value: " + std::to_string(wire_type));
      if (number == 0) return fault("invalid tag value: 0");

      const pb::FieldDescriptor* field = descriptor.FindFieldByNumber(number);
      if (field == nullptr) {
        if (wire_type == kEndGroup) return fault("unexpected end group tag");
        saw_unknown_ = true;
        if (auto f = skip(wire_type, number, budget, nested)) return f;
        continue;
      }
      if (auto f = known_field(*field, wire_type, budget, nested)) {
        if (record_path) f->path.emplace_back(descriptor.name(), field->name());
        return f;
      }
    }
    return std::nullopt;
  }

  // Whether the walk met a field its message does not define, at any depth:
  // only then does the parsed message hold unknown fields.
  bool saw_unknown() const { return saw_unknown_; }

 private:
  MaybeFault known_field(const pb::FieldDescriptor& field, uint32_t wire_type, int budget, bool nested) {
    const uint32_t declared = declared_wire_type(field);
    if (wire_type != declared) {
      if (field.is_packable() && wire_type == kLengthDelimited) return packed(declared, nested);
      return fault("invalid wire type: " + std::string(wire_type_name(wire_type)) + " (expected " +
                   std::string(wire_type_name(declared)) + ")");
    }
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored = 0;
        if (!read_varint(ignored)) return fault("invalid varint");
        return std::nullopt;
      }
      case kFixed64: return advance(8, nested);
      case kFixed32: return advance(4, nested);
      case kStartGroup: return fault("unsupported group field");  // none in this service
      default: break;
    }
    std::string_view body;
    if (auto f = length_delimited(body, nested)) return f;
    if (field.type() == pb::FieldDescriptor::TYPE_STRING) {
      if (!base::is_valid_utf8(body)) return fault("invalid string value: data is not UTF-8 encoded");
      return std::nullopt;
    }
    if (field.type() != pb::FieldDescriptor::TYPE_MESSAGE) return std::nullopt;
    if (budget == 0) return fault("recursion limit reached");
    Walker inner(body);
    MaybeFault f = inner.message(*field.message_type(), budget - 1, /*nested=*/true, /*record_path=*/!field.is_map());
    saw_unknown_ = saw_unknown_ || inner.saw_unknown_;
    return f;
  }

  // A packed run of scalars: every element must be complete.
  MaybeFault packed(uint32_t element_wire_type, bool nested) {
    std::string_view body;
    if (auto f = length_delimited(body, nested)) return f;
    Walker inner(body);
    while (inner.p_ < inner.end_) {
      if (element_wire_type == kVarint) {
        uint64_t ignored = 0;
        if (!inner.read_varint(ignored)) return fault("invalid varint");
      } else if (auto f = inner.advance(element_wire_type == kFixed64 ? 8 : 4, true)) {
        return f;
      }
    }
    return std::nullopt;
  }

  // Skips the value of a field the message does not define.
  MaybeFault skip(uint32_t wire_type, int number, int budget, bool nested) {
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored = 0;
        if (!read_varint(ignored)) return fault("invalid varint");
        return std::nullopt;
      }
      case kFixed64: return advance(8, nested);
      case kFixed32: return advance(4, nested);
      case kLengthDelimited: {
        std::string_view ignored;
        return length_delimited(ignored, nested);
      }
      case kStartGroup: return skip_group(number, budget, nested);
      default: return fault("unexpected end group tag");
    }
  }

  MaybeFault skip_group(int number, int budget, bool nested) {
    if (budget == 0) return fault("recursion limit reached");
    while (p_ < end_) {
      uint64_t key = 0;
      if (!read_varint(key)) return fault("invalid varint");
      if (key > UINT32_MAX) return fault("invalid key value: " + std::to_string(key));
      const auto wire_type = static_cast<uint32_t>(key & 7);
      const auto inner_number = static_cast<int>(key >> 3);
      if (wire_type > kFixed32) return fault("invalid wire type value: " + std::to_string(wire_type));
      if (inner_number == 0) return fault("invalid tag value: 0");
      if (wire_type == kEndGroup) {
        if (inner_number != number) return fault("unexpected end group tag");
        return std::nullopt;
      }
      if (auto f = skip(wire_type, inner_number, budget - 1, nested)) return f;
    }
    return fault(nested ? "delimited length exceeded" : "buffer underflow");
  }

  MaybeFault length_delimited(std::string_view& body, bool nested) {
    uint64_t length = 0;
    if (!read_varint(length)) return fault("invalid varint");
    if (length > static_cast<uint64_t>(end_ - p_))
      return fault(nested ? "delimited length exceeded" : "buffer underflow");
    body = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(length));
    p_ += length;
    return std::nullopt;
  }

  MaybeFault advance(size_t n, bool nested) {
    if (static_cast<size_t>(end_ - p_) < n) return fault(nested ? "delimited length exceeded" : "buffer underflow");
    p_ += n;
    return std::nullopt;
  }

  // At most ten bytes, as protobuf reads them; bits beyond 64 are dropped.
  bool read_varint(uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return false;
      const uint8_t byte = *p_++;
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool saw_unknown_ = false;
};

// Replaces invalid UTF-8 in every string field of `message`, at any depth,
// and appends the full name of each field it repaired to `repaired`.
void repair_strings(pb::Message& message, std::vector<std::string>& repaired) {
  const pb::Reflection& reflection = *message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
          std::string scratch;
          const std::string& text = reflection.GetRepeatedStringReference(message, field, i, &scratch);
          if (base::is_valid_utf8(text)) continue;
          repaired.push_back(field->full_name());
          reflection.SetRepeatedString(&message, field, i, base::make_valid_utf8(text));
        }
      } else {
        std::string scratch;
        const std::string& text = reflection.GetStringReference(message, field, &scratch);
        if (base::is_valid_utf8(text)) continue;
        repaired.push_back(field->full_name());
        reflection.SetString(&message, field, base::make_valid_utf8(text));
      }
    } else if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
          repair_strings(*reflection.MutableRepeatedMessage(&message, field, i), repaired);
        }
      } else {
        repair_strings(*reflection.MutableMessage(&message, field), repaired);
      }
    }
  }
}

// Whether any string field of `message`, at any depth, holds invalid UTF-8.
// The common case (all valid) reads the message in place, without a copy.
bool has_invalid_utf8(const pb::Message& message) {
  const pb::Reflection& reflection = *message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    const int count = repeated ? reflection.FieldSize(message, field) : 1;
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      for (int i = 0; i < count; ++i) {
        std::string scratch;
        const std::string& text = repeated ? reflection.GetRepeatedStringReference(message, field, i, &scratch)
                                           : reflection.GetStringReference(message, field, &scratch);
        if (!base::is_valid_utf8(text)) return true;
      }
    } else if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      for (int i = 0; i < count; ++i) {
        const pb::Message& inner =
            repeated ? reflection.GetRepeatedMessage(message, field, i) : reflection.GetMessage(message, field);
        if (has_invalid_utf8(inner)) return true;
      }
    }
  }
  return false;
}

// Lines protobuf logs on this thread while encode tries the plain
// serialization are counted here instead of logged: a try that logged is
// thrown away and the message encoded the checked way, which logs them.
thread_local bool holding_protobuf_lines = false;
thread_local size_t held_protobuf_lines = 0;

// Whether every byte is below 0x80. The bytes of a serialization are all
// ASCII only when every string in it is, and ASCII text is valid UTF-8.
bool is_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    high |= word;
  }
  for (; p < end; ++p) high |= static_cast<uint8_t>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

void on_protobuf_log(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  if (holding_protobuf_lines) {
    ++held_protobuf_lines;
    return;
  }
  static const telemetry::Logger protobuf_log{"protobuf"};
  telemetry::Level ours = telemetry::Level::error;
  switch (level) {
    case pb::LOGLEVEL_INFO: ours = telemetry::Level::info; break;
    case pb::LOGLEVEL_WARNING: ours = telemetry::Level::warn; break;
    default: break;
  }
  protobuf_log.log(ours, message, {{"file", filename ? filename : ""}, {"line", line}});
}

}  // namespace

void route_protobuf_logs() {
  static std::once_flag once;
  std::call_once(once, [] { pb::SetLogHandler(&on_protobuf_log); });
}

base::Result<void> decode_into(std::string_view bytes, pb::Message& out) {
  route_protobuf_logs();
  out.Clear();
  // protobuf takes an int length; answers are capped far below this anyway.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return base::fail(base::Error::from_status(kDecodeErrorStatus, Fault{"message too large", {}}.text()));
  }
  Walker walker(bytes);
  if (MaybeFault f = walker.message(*out.GetDescriptor(), kRecursionBudget, /*nested=*/false)) {
    return base::fail(base::Error::from_status(kDecodeErrorStatus, f->text()));
  }
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The walk accepts nothing protobuf refuses, so this is a gap between
    // the two rule sets; report it without a path rather than guess one.
    out.Clear();
    return base::fail(base::Error::from_status(kDecodeErrorStatus, Fault{"invalid message", {}}.text()));
  }
  // Discarding walks every message and gives each one an unknown-field set
  // of its own: two allocations per message for nothing when there are none
  // (a listing of 100,000 files is 100,000 messages).
  if (walker.saw_unknown()) out.DiscardUnknownFields();
  return {};
}

std::string encode(const pb::Message& message) {
  route_protobuf_logs();
  // Most requests serialize to ASCII alone (short ids and texts), which
  // needs no look at the fields: the check below reads them through
  // reflection, whose first use builds the descriptors of the whole file,
  // a cost the first request of a process would otherwise wait for.
  holding_protobuf_lines = true;
  held_protobuf_lines = 0;
  std::string plain = message.SerializeAsString();
  holding_protobuf_lines = false;
  if (held_protobuf_lines == 0 && is_ascii(plain)) return plain;
  // Serialization is deterministic: without invalid text, and with nothing
  // logged, the checked way would produce these same bytes.
  if (!has_invalid_utf8(message)) {
    return held_protobuf_lines == 0 ? plain : message.SerializeAsString();
  }
  plain = std::string();
  std::unique_ptr<pb::Message> repaired(message.New());
  repaired->CopyFrom(message);
  std::vector<std::string> fields;
  repair_strings(*repaired, fields);
  for (const std::string& field : fields) {
    log.warn("replaced invalid utf-8 before sending", {{"field", field}});
  }
  return repaired->SerializeAsString();
}

}  // namespace agent
