/*
 * Pins the codec's behaviour down to single bytes, in both directions. Two tables carry most of
 * it: a decode row turns wire bytes into one text holding either the message or the reported
 * failure, and an encode row builds a message and compares the bytes written for it. Both tables
 * store their action as a std::function, so messages of many types share one test body. The tests
 * after the tables cover what a single comparison can't show: a round trip, dropped unknown
 * fields, the state left by a failed decode, and what gets logged.
 */
#include "proto/codec.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "proto/workspace_manager.h"
#include "telemetry/capture_sink.h"
#include "tests/support/case_name.h"

namespace {

// Builds the payload byte by byte, so zero bytes survive; a std::string made from a plain literal
// would end at the first one. The int element type lets a row mix numbers such as 0xff with
// characters such as 'a'.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Two lower-case digits per byte with a space between, so bytes({0xc3, 0xa9}) reads "c3 a9". Empty
// input gives an empty string.
std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, 0xff would be -1 and the shift below would
  // index before the start of kDigits.
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// "ok: <short debug form>" or "error <status code>: <text>", so one string
// comparison shows both what was decoded and how a failure was reported.
template <class T>
std::string decode_as(std::string_view wire) {
  // T can't be deduced from the bytes, so each row names it, as in decode_as<proto::Message>. The
  // instantiations share one signature, which is what lets them fit the same table column.
  auto decoded = proto::decode<T>(wire);
  if (decoded) return "ok: " + decoded->ShortDebugString();
  const auto& status = decoded.error().status();
  // An error that carries no status prints as -1, so it can't match an expectation that starts
  // with "error 13".
  return "error " + std::to_string(status ? status->code : -1) + ": " + decoded.error().to_string();
}

// Opens `depth` groups and then closes them all, so they nest rather than follow one another:
// depth 2 gives 7b 7b 7c 7c. The 100 and 101 rows use it to hold the recursion limit at its exact
// edge.
std::string nested_unknown_groups(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out.push_back(0x7b);  // field 15, start group
  for (int i = 0; i < depth; ++i) out.push_back(0x7c);  // field 15, end group
  return out;
}

// Joins the "error 13: " that decode_as writes to the codec's own prefix. Both are spelled out
// here instead of taken from the header's constants, so a change in the reported code or wording
// makes the failure rows fail.
const std::string kFail = "error 13: failed to decode Protobuf message: ";

// One row of the decode table. To read the wire bytes, split each key into field number times 8
// plus wire type: 0x32 is 6 * 8 + 2, field 6 with a length prefix, and 0x08 is field 1 as a
// varint. Keys from field 16 up take more bytes: 0x9d 0x06 is 29 + 6 * 128 = 797, field 99 as a
// fixed 32-bit value, so four bytes follow it.
struct DecodeCase {
  // Also the source of the generated test name, so two rows must not end up with the same one:
  // googletest requires unique names within a suite.
  const char* name;
  std::function<std::string(std::string_view)> decode;
  std::string wire;
  std::string want;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesOrReportsThePath) {
  const DecodeCase& c = GetParam();
  // The wire bytes are added to the failure text because the compared strings alone don't show
  // which input was decoded.
  EXPECT_EQ(c.decode(c.wire), c.want) << c.name << " (wire: " << hex(c.wire) << ")";
}

// Successful rows come first, failures after. The failure text depends on where the fault lies: a
// bad key belongs to no field, so no path is printed, while a bad value names its field and each
// enclosing one. Two length faults differ: 0a 05 'a' runs off the whole input (underflow), but in
// 12 02 0a 05 'a'..'e' the five bytes exist and only the nested length of 2 is overrun. In the
// 32-bit row, 85 80 80 80 10 is 5 + 16 * 2^28 = 2^32 + 5, which is cut to 5.
INSTANTIATE_TEST_SUITE_P(
    Wire, DecodeTest,
    testing::Values(
        DecodeCase{"empty body reads as defaults", decode_as<proto::PublishAgentEventResponse>, "", "ok: "},
        DecodeCase{"empty body of a message without fields", decode_as<proto::SetProjectInstructionsResponse>, "",
                   "ok: "},
        DecodeCase{"bool sent as 2 reads true", decode_as<proto::PublishAgentEventResponse>, bytes({0x08, 0x02}),
                   "ok: accepted: true"},
        DecodeCase{"32-bit field keeps the low 32 bits of a larger varint",
                   decode_as<proto::GitSessionFinalizeResponse>,
                   bytes({0x18, 0x85, 0x80, 0x80, 0x80, 0x10}),  // 2^32 + 5
                   "ok: changed_files_count: 5"},
        DecodeCase{"negative int32 arrives sign-extended", decode_as<proto::CanvasSummary>,
                   bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), "ok: version: -1"},
        DecodeCase{"undefined tags 2 and 3 and a far unknown field are dropped", decode_as<proto::Connection>,
                   bytes({0x0a, 0x01, 'p', 0x10, 0x01, 0x1a, 0x01, 'x', 0x9d, 0x06, 1, 2, 3, 4}),
                   "ok: provider: \"p\""},
        DecodeCase{"undefined tag 5 of FlowToolResult is dropped", decode_as<proto::FlowToolResult>,
                   bytes({0x28, 0x01, 0x20, 0x01}), "ok: applied: true"},
        DecodeCase{"an undefined tag inside the second of two repeated messages is dropped",
                   decode_as<proto::GetProjectFilesMetadataResponse>,
                   bytes({0x0a, 0x03, 0x0a, 0x01, 'a', 0x0a, 0x05, 0x0a, 0x01, 'b', 0x48, 0x01}),
                   "ok: files { path: \"a\" } files { path: \"b\" }"},
        DecodeCase{"an undefined tag inside a singular message is dropped", decode_as<proto::WorkspaceInfo>,
                   bytes({0x0a, 0x07, 0x0a, 0x01, 'a', 0x9a, 0x01, 0x01, 'x'}), "ok: me { user_id: \"a\" }"},
        DecodeCase{"an unknown group is skipped to its end", decode_as<proto::PublishAgentEventResponse>,
                   bytes({0x7b, 0x08, 0x01, 0x12, 0x00, 0x7c, 0x08, 0x01}), "ok: accepted: true"},
        DecodeCase{"optional string present and empty", decode_as<proto::Message>, bytes({0x32, 0x00}),
                   "ok: created_at: \"\""},
        DecodeCase{"optional bool present and false", decode_as<proto::Message>, bytes({0x58, 0x00}),
                   "ok: supports_vision: false"},
        DecodeCase{"repeated list of one empty string", decode_as<proto::PiiTextsResponse>, bytes({0x0a, 0x00}),
                   "ok: texts: \"\""},
        DecodeCase{"map entries, later key wins", decode_as<proto::RevealPiiResponse>,
                   bytes({0x0a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'a', 0x0a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'b'}),
                   "ok: values { key: \"k\" value: \"b\" }"},
        DecodeCase{"a singular message field given twice merges", decode_as<proto::WorkspaceInfo>,
                   bytes({0x0a, 0x03, 0x0a, 0x01, 'a', 0x0a, 0x03, 0x12, 0x01, 'b'}),
                   "ok: me { user_id: \"a\" name: \"b\" }"},
        DecodeCase{"a plain field given twice keeps the last", decode_as<proto::AssistantMessageCreated>,
                   bytes({0x0a, 0x01, 'a', 0x0a, 0x01, 'b'}), "ok: id: \"b\""},
        DecodeCase{"100 nested unknown groups are within the limit", decode_as<proto::PublishAgentEventResponse>,
                   nested_unknown_groups(100), "ok: "},

        DecodeCase{"invalid UTF-8 inside a nested message names both levels, innermost first",
                   decode_as<proto::SessionMessages>, bytes({0x12, 0x03, 0x32, 0x01, 0xff}),
                   kFail + "Message.created_at: SessionMessages.messages: invalid string value: data is not UTF-8 "
                           "encoded"},
        DecodeCase{"invalid UTF-8 in a map value names the map field", decode_as<proto::RevealPiiResponse>,
                   bytes({0x0a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 0xff}),
                   kFail + "RevealPiiResponse.values: invalid string value: data is not UTF-8 encoded"},
        DecodeCase{"wire type differing from the declared one", decode_as<proto::Session>,
                   bytes({0x92, 0x01, 0x00}),  // tag 18 (onboarding) as length-delimited
                   kFail + "Session.onboarding: invalid wire type: LengthDelimited (expected Varint)"},
        DecodeCase{"length prefix beyond the input", decode_as<proto::AssistantMessageCreated>,
                   bytes({0x0a, 0x05, 'a'}), kFail + "AssistantMessageCreated.id: buffer underflow"},
        DecodeCase{"nested message reading past its own length", decode_as<proto::SessionMessages>,
                   bytes({0x12, 0x02, 0x0a, 0x05, 'a', 'b', 'c', 'd', 'e'}),
                   kFail + "Message.id: SessionMessages.messages: delimited length exceeded"},
        DecodeCase{"truncated 64-bit value", decode_as<proto::SearchFactResult>, bytes({0x39, 0x00, 0x00, 0x00}),
                   kFail + "SearchFactResult.score: buffer underflow"},
        DecodeCase{"varint longer than ten bytes", decode_as<proto::PublishAgentEventResponse>,
                   bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
                   kFail + "PublishAgentEventResponse.accepted: invalid varint"},
        DecodeCase{"field number 0", decode_as<proto::PublishAgentEventResponse>, bytes({0x00, 0x01}),
                   kFail + "invalid tag value: 0"},
        DecodeCase{"wire type above 5", decode_as<proto::PublishAgentEventResponse>, bytes({0x0e}),
                   kFail + "invalid wire type value: 6"},
        DecodeCase{"key beyond the 32-bit range", decode_as<proto::PublishAgentEventResponse>,
                   bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), kFail + "invalid key value: 34359738368"},
        DecodeCase{"an end-group record on its own", decode_as<proto::PublishAgentEventResponse>, bytes({0x7c}),
                   kFail + "unexpected end group tag"},
        DecodeCase{"a group closed by another field's end", decode_as<proto::PublishAgentEventResponse>,
                   bytes({0x7b, 0x84, 0x01}), kFail + "unexpected end group tag"},
        DecodeCase{"101 nested unknown groups exceed the limit", decode_as<proto::PublishAgentEventResponse>,
                   nested_unknown_groups(101), kFail + "recursion limit reached"}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return test_support::case_name(p.param.name); });

// One row of the encode table. `encode` takes no argument because the closure from encoded()
// builds its own message; `want` holds raw bytes, not hex text.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  std::string want;
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesTheseBytes) {
  const EncodeCase& c = GetParam();
  // Both sides pass through hex so that a mismatch prints readable bytes; the mapping is one to
  // one, so no difference is hidden.
  EXPECT_EQ(hex(c.encode()), hex(c.want)) << c.name;
}

// Defers building and encoding a T until the test body runs. T must be given explicitly, which
// also lets a row pass a generic lambda taking auto&. Without an argument the message stays at its
// defaults.
template <class T>
std::function<std::string()> encoded(std::function<void(T&)> fill = [](T&) {}) {
  // Captured by copy because the closure outlives this call; a reference to the parameter would
  // dangle by the time the test runs.
  return [fill] {
    T message;
    fill(message);
    return proto::encode(message);
  };
}

// Several rows turn on presence: a plain string set to "" writes nothing, while an optional one
// set to "" writes its key and a zero length (22 00). Lengths count the repaired text: in the last
// row one bad byte becomes the three bytes ef bf bd, so the inner length is 3 and the outer is 2 +
// 3 = 5. A length of 200 needs two bytes, c8 01, being 72 + 1 * 128.
INSTANTIATE_TEST_SUITE_P(
    Wire, EncodeTest,
    testing::Values(
        EncodeCase{"GetModelConfigRequest is empty", encoded<proto::GetModelConfigRequest>(), ""},
        EncodeCase{"ListSkillsRequest is empty", encoded<proto::ListSkillsRequest>(), ""},
        EncodeCase{"ListFlowsRequest is empty", encoded<proto::ListFlowsRequest>(), ""},
        EncodeCase{"ListChannelsRequest is empty", encoded<proto::ListChannelsRequest>(), ""},
        EncodeCase{"a request of empty strings is empty",
                   encoded<proto::GetSessionRequest>([](auto& m) { m.set_session_id(""); }), ""},
        EncodeCase{"an empty repeated list writes nothing", encoded<proto::PiiTextsRequest>(), ""},
        EncodeCase{"an optional empty string is on the wire",
                   encoded<proto::UpdateMessageStatusRequest>([](auto& m) { m.set_content(""); }), bytes({0x22, 0x00})},
        EncodeCase{"a repeated list of one empty string writes one record",
                   encoded<proto::PiiTextsRequest>([](auto& m) { m.add_texts(""); }), bytes({0x0a, 0x00})},
        EncodeCase{"an optional int32 set to 0 is on the wire",
                   encoded<proto::WebSearchRequest>([](auto& m) { m.set_num_results(0); }), bytes({0x18, 0x00})},
        EncodeCase{"an empty card is still a nested message",
                   encoded<proto::AskUserRequest>([](auto& m) { m.mutable_card(); }), bytes({0x42, 0x00})},
        EncodeCase{"tags from 16 take two-byte keys",
                   encoded<proto::FinalizeMessageRequest>([](auto& m) { m.set_spare_16(1); }),
                   bytes({0x80, 0x01, 0x01})},
        EncodeCase{"bool true is the byte 1", encoded<proto::CallMcpToolRequest>([](auto& m) {
                     // Keys 0x30 and 0x38 are fields 6 and 7 as varints, each followed by its own
                     // 01.
                     m.set_probe_flag_6(true);
                     m.set_probe_flag_7(true);
                   }),
                   bytes({0x30, 0x01, 0x38, 0x01})},
        EncodeCase{"a negative int32 takes ten bytes",
                   encoded<proto::SaveCanvasRequest>([](auto& m) { m.set_base_version(-1); }),
                   bytes({0x68, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        EncodeCase{"fields go out in ascending tag order",
                   encoded<proto::GetAgentRunRequest>([](auto& m) { m.set_message_id("m"); }),
                   bytes({0x12, 0x01, 'm'})},
        EncodeCase{"valid UTF-8 beyond ASCII goes out as it is",
                   encoded<proto::GetSessionRequest>([](auto& m) { m.set_session_id("\xc3\xa9"); }),
                   bytes({0x0a, 0x02, 0xc3, 0xa9})},
        EncodeCase{"ASCII text whose length takes two bytes goes out as it is",
                   encoded<proto::GetSessionRequest>([](auto& m) { m.set_session_id(std::string(200, 'a')); }),
                   bytes({0x0a, 0xc8, 0x01}) + std::string(200, 'a')},
        EncodeCase{"invalid UTF-8 is repaired before it is sent", encoded<proto::GetSessionRequest>([](auto& m) {
                     // The literal is split because a hex escape takes every hex digit after it:
                     // written as one, "\xffb" would be a single out-of-range escape instead of
                     // the byte ff and the letter b.
                     m.set_session_id(
                         "a\xff"
                         "b");
                   }),
                   bytes({0x0a, 0x05, 'a', 0xef, 0xbf, 0xbd, 'b'})},
        EncodeCase{"invalid UTF-8 deep in a repeated field is repaired",
                   encoded<proto::AskUserRequest>([](auto& m) { m.add_questions()->add_options("\xff"); }),
                   bytes({0x2a, 0x05, 0x1a, 0x03, 0xef, 0xbf, 0xbd})}),
    [](const testing::TestParamInfo<EncodeCase>& p) { return test_support::case_name(p.param.name); });

// A list holding one empty string must not collapse into an empty list; the record 0a 00 is all
// that tells them apart.
TEST(Codec, RepeatedEmptyStringRoundTrips) {
  proto::PiiTextsRequest request;
  request.add_texts("");
  auto back = proto::decode<proto::PiiTextsRequest>(proto::encode(request));
  ASSERT_TRUE(back) << back.error().to_string();
  // Stops the test here on a wrong size, since texts(0) below needs an element to exist.
  ASSERT_EQ(back->texts_size(), 1);
  EXPECT_EQ(back->texts(0), "");
}

// Protobuf by itself keeps unknown fields and writes them back out. Here field 2 (10 01) precedes
// the known field 1, and only the latter may reappear.
TEST(Codec, UnknownFieldsAreNotKeptForReencoding) {
  auto decoded = proto::decode<proto::Connection>(bytes({0x10, 0x01, 0x0a, 0x01, 'p'}));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(hex(proto::encode(*decoded)), hex(bytes({0x0a, 0x01, 'p'})));
}

// Calls decode_into directly, because decode returns just the error and the half-filled message
// couldn't be inspected.
TEST(Codec, FailedDecodeKeepsNothing) {
  proto::SessionMessages out;
  out.set_session_id("stale");
  // A valid field 1 holding 's' comes before the bad UTF-8 in field 2, so there is something
  // already parsed to discard, besides the "stale" value from before the call.
  auto decoded = proto::decode_into(bytes({0x0a, 0x01, 's', 0x12, 0x03, 0x32, 0x01, 0xff}), out);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(base::has_status(decoded.error(), proto::kDecodeErrorStatus));
  // A size of zero means no field is left to serialize, neither the old value nor the new one.
  EXPECT_EQ(out.ByteSizeLong(), 0u);
}

TEST(Codec, RepairWarnsWithTheFieldNameOnly) {
  telemetry::CaptureSink sink;
  proto::GetSessionRequest request;
  // The readable part is a marker: the loop over the sink's lines fails if it turns up in any of
  // them.
  request.set_session_id("secret\xff");
  // The returned bytes are ignored; this test is about what the call logs.
  proto::encode(request);
  auto warnings = sink.with_message("replaced invalid utf-8 before sending");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, telemetry::Level::warn);
  const auto* field = telemetry::find_field(warnings[0], "field");
  ASSERT_NE(field, nullptr);
  // The warning gives the full name with its package, unlike decode failures, which start at the
  // message name.
  EXPECT_EQ(std::get<std::string>(field->value()), "agent.GetSessionRequest.session_id");
  for (const auto& line : sink.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  // Protobuf's own complaint about the text is never logged: the repair
  // comes before any serialization that counts.
  for (const auto& record : sink.records()) EXPECT_NE(record.target, "protobuf") << record.message;
}

TEST(Codec, ProtobufOwnLogsReachOurLogger) {
  // Needed explicitly, since this test calls neither encode nor decode, which would otherwise set
  // up the routing.
  proto::route_protobuf_logs();
  telemetry::CaptureSink sink;
  proto::GetSessionRequest request;
  request.set_session_id("\xff");
  // Raw serialisation (not proto::encode) makes protobuf complain itself.
  (void)request.SerializeAsString();
  // One record with the right target is enough; its wording and number are protobuf's own, so
  // neither is checked.
  bool seen = false;
  for (const auto& record : sink.records()) seen = seen || record.target == "protobuf";
  EXPECT_TRUE(seen);
}

}  // namespace
