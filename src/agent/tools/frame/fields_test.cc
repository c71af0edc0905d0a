// Field tables: one table gives a record's reader and its schema, through
// TypedTool, the way a tool uses it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/fields.h"

namespace agent::tools {
namespace {

struct SampleArgs {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> block;
  std::optional<uint64_t> count;
  bool quiet = false;
  std::vector<std::string> hidden;

  static const Fields<SampleArgs>& fields() {
    static const Fields<SampleArgs> table = Fields<SampleArgs>()
                                                .field("name", &SampleArgs::name, "the name")
                                                .field("note", &SampleArgs::note, "a note")
                                                .field("block", &SampleArgs::block, "a block", kListedRequired)
                                                .field("count", &SampleArgs::count, "how many")
                                                .field("quiet", &SampleArgs::quiet, "say less")
                                                .unlisted("hidden", [](const base::Json& value, SampleArgs& args) {
                                                  if (value.is_string())
                                                    args.hidden.push_back(value.get<std::string>());
                                                });
    return table;
  }
};

class SampleTool final : public TypedTool<SampleArgs> {
 public:
  std::string_view name() const override { return "sample"; }
  std::string_view description() const override { return "s"; }
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(SampleArgs, llm::ToolCallContext) override { co_return "ok"; }
};

TEST(FieldTable, SchemaListsShownRowsInOrderAndTheRequiredOnes) {
  SampleTool tool;
  EXPECT_EQ(tool.parameters().dump(),
            R"({"type":"object","properties":{"name":{"type":"string","description":"the name"},)"
            R"("note":{"type":"string","description":"a note"},"block":{"type":"string","description":"a block"},)"
            R"("count":{"type":"integer","description":"how many"},)"
            R"("quiet":{"type":"boolean","description":"say less"}},"required":["name","block"]})");
}

TEST(FieldTable, ReaderTable) {
  struct Case {
    std::string arguments;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {R"({"name":"a"})", ""},
      // Null is absent for optional rows, and a listed-required optional row
      // may be absent: the call answers it.
      {R"({"name":"a","note":null,"block":null,"count":null,"quiet":null,"hidden":null})", ""},
      {R"({"name":"a","other":[1]})", ""},
      {R"({})", "missing field `name`"},
      {R"({"name":null})", "missing field `name`"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string for `name`"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected an unsigned integer for `count`"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected an unsigned integer for `count`"},
      {R"({"name":"a","quiet":"yes"})", "invalid type: string \"yes\", expected a boolean for `quiet`"},
      // The first row's failure is the one reported.
      {R"({"note":2,"count":"x"})", "missing field `name`"},
      {R"({"name":"a","note":2,"count":"x"})", "invalid type: integer `2`, expected a string for `note`"},
      {R"([])", "missing field `name`"},
  };
  SampleTool tool;
  for (const Case& c : cases) {
    auto read = tool.read_record(base::Json::parse(c.arguments));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.arguments << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.arguments;
      EXPECT_EQ(read.error(), c.error) << c.arguments;
    }
  }
}

TEST(FieldTable, ReadFillsEveryMember) {
  const auto json = base::Json::parse(R"({"name":"n","note":"t","block":"b","count":7,"quiet":true,"hidden":"h"})");
  ArgReader reader(json);
  const SampleArgs args = SampleArgs::fields().read(reader);
  ASSERT_FALSE(reader.error());
  EXPECT_EQ(args.name, "n");
  EXPECT_EQ(args.note, "t");
  EXPECT_EQ(args.block, "b");
  EXPECT_EQ(args.count, 7u);
  EXPECT_TRUE(args.quiet);
  EXPECT_EQ(args.hidden, std::vector<std::string>{"h"});

  const auto sparse = base::Json::parse(R"({"name":"n"})");
  ArgReader sparse_reader(sparse);
  const SampleArgs defaults = SampleArgs::fields().read(sparse_reader);
  EXPECT_EQ(defaults.note, std::nullopt);
  EXPECT_EQ(defaults.count, std::nullopt);
  EXPECT_FALSE(defaults.quiet);
  EXPECT_TRUE(defaults.hidden.empty());
}

// The rows a collaboration tool's record uses: a 32-bit integer, lists of
// texts and of records, schema keys beyond the description, the array form.
struct StepArgs {
  std::string content;
  std::string status;
  static const Fields<StepArgs>& fields() {
    static const Fields<StepArgs> table = Fields<StepArgs>()
                                              .field("content", &StepArgs::content, "what")
                                              .field("status", &StepArgs::status, Prop().enumerate({"a", "b"}));
    return table;
  }
};

struct PlanArgs {
  std::vector<StepArgs> steps;
  std::vector<std::string> tags;
  std::optional<int32_t> limit;
  static const Fields<PlanArgs>& fields() {
    static const Fields<PlanArgs> table =
        Fields<PlanArgs>()
            .field("steps", &PlanArgs::steps,
                   Prop().min_items(1).max_items(3).describe("the plan").items(StepArgs::fields().schema()),
                   kRequiredList)
            .field("tags", &PlanArgs::tags, Prop().items({{"type", "string"}}).max_items(2).describe("tags"))
            .field("limit", &PlanArgs::limit, Prop().minimum(1).maximum(100).describe("at most"));
    return table;
  }
};

TEST(FieldTable, SchemaKeysComeInTheOrderTheRowGivesThem) {
  EXPECT_EQ(PlanArgs::fields().schema().dump(),
            R"({"type":"object","properties":{"steps":{"type":"array","minItems":1,"maxItems":3,)"
            R"("description":"the plan","items":{"type":"object","properties":{"content":{"type":"string",)"
            R"("description":"what"},"status":{"type":"string","enum":["a","b"]}},"required":["content","status"]}},)"
            R"("tags":{"type":"array","items":{"type":"string"},"maxItems":2,"description":"tags"},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":100,"description":"at most"}},"required":["steps"]})");
}

TEST(FieldTable, ListsIntegersAndTheArrayForm) {
  struct Case {
    std::string arguments;
    std::string error;  // empty: read
    size_t steps = 0;
    std::optional<int32_t> limit;
  };
  const Case cases[] = {
      {R"({"steps":[{"content":"c","status":"a"}]})", "", 1},
      {R"({"steps":[],"tags":["x"],"limit":-2147483648})", "", 0, INT32_MIN},
      {R"({"steps":[],"limit":2147483647,"limit2":null})", "", 0, INT32_MAX},
      {R"({"steps":[],"limit":null})", ""},
      {R"({"steps":[],"limit":2147483648})",
       "invalid value: integer `2147483648`, expected a 32-bit integer for `limit`"},
      {R"({"steps":[],"limit":-2147483649})",
       "invalid value: integer `-2147483649`, expected a 32-bit integer for `limit`"},
      {R"({"steps":[],"limit":5.0})", "invalid type: floating point `5.0`, expected a 32-bit integer for `limit`"},
      {R"({"steps":[],"limit":"5"})", "invalid type: string \"5\", expected a 32-bit integer for `limit`"},
      {R"({})", "missing field `steps`"},
      // A list may be absent, never null.
      {R"({"steps":null})", "invalid type: null, expected a sequence for `steps`"},
      {R"({"steps":[],"tags":null})", "invalid type: null, expected a sequence for `tags`"},
      {R"({"steps":{"content":"c"}})", "invalid type: map, expected a sequence for `steps`"},
      {R"({"steps":[],"tags":["a",3]})", "invalid type: integer `3`, expected a string for `tags[1]`"},
      {R"({"steps":[{"content":"c","status":"a"},{"content":"d"}]})", "missing field `status` in `steps[1]`"},
      {R"({"steps":["c"]})", "invalid type: string \"c\", expected an object in `steps[0]`"},
      {R"({"steps":[["c","a"]]})", "", 1},
      // The array form: the shown rows in order.
      {R"([[{"content":"c","status":"b"}],["t"],7])", "", 1, 7},
      {R"([[]])", "", 0},
      {R"([])", "missing field `steps`"},
      {R"([[],[],1,2])", "invalid length 4, expected 3 elements"},
      {R"([[],[],"x"])", "invalid type: string \"x\", expected a 32-bit integer for `limit`"},
  };
  for (const Case& c : cases) {
    auto read = PlanArgs::fields().read_json(base::Json::parse(c.arguments));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.arguments << ": " << read.error();
      EXPECT_EQ(read->steps.size(), c.steps) << c.arguments;
      EXPECT_EQ(read->limit, c.limit) << c.arguments;
    } else {
      ASSERT_FALSE(read) << c.arguments;
      EXPECT_EQ(read.error(), c.error) << c.arguments;
    }
  }
  // Every table takes the array form.
  auto step = StepArgs::fields().read_json(base::Json::parse(R"(["c","a"])"));
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(step->content, "c");
  EXPECT_EQ(step->status, "a");
}

// Rows that keep absence for the call to default (a boolean, a list of
// texts), a value of any type passed through unread, and a text key the
// schema does not show but still checks.
struct PassArgs {
  std::optional<bool> on;
  std::optional<std::vector<std::string>> names;
  std::optional<base::Json> body;
  std::optional<std::string> legacy;
  static const Fields<PassArgs>& fields() {
    static const Fields<PassArgs> table =
        Fields<PassArgs>()
            .field("on", &PassArgs::on, "switch")
            .field("names", &PassArgs::names, Prop().describe("names").items({{"type", "string"}}))
            .field("body", &PassArgs::body, "object", "anything")
            .unlisted("legacy", &PassArgs::legacy);
    return table;
  }
};

TEST(FieldTable, RowsThatKeepAbsenceOrPassAValueThrough) {
  EXPECT_EQ(PassArgs::fields().schema().dump(),
            R"({"type":"object","properties":{"on":{"type":"boolean","description":"switch"},)"
            R"("names":{"type":"array","description":"names","items":{"type":"string"}},)"
            R"("body":{"type":"object","description":"anything"}},"required":[]})");
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    std::string arguments;
    std::string error;  // empty: read
    std::optional<bool> on;
    Names names;
    std::optional<std::string> body;  // compact JSON
    std::optional<std::string> legacy;
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"on":null,"names":null,"body":null,"legacy":null})", ""},
      // Given is not absent: false and an empty list are kept as such.
      {R"({"on":false,"names":[],"body":"text","legacy":"x"})", "", false, std::vector<std::string>{}, R"("text")",
       "x"},
      {R"({"on":true,"names":["a","b"],"body":[1,{"a":2}]})", "", true, std::vector<std::string>{"a", "b"},
       R"([1,{"a":2}])"},
      {R"({"on":"yes"})", "invalid type: string \"yes\", expected a boolean for `on`"},
      {R"({"names":"a"})", "invalid type: string \"a\", expected a sequence for `names`"},
      {R"({"names":["a",2]})", "invalid type: integer `2`, expected a string for `names[1]`"},
      {R"({"legacy":3})", "invalid type: integer `3`, expected a string for `legacy`"},
      // Rows are read in order, the unshown one among them.
      {R"({"legacy":3,"names":{},"on":1})", "invalid type: integer `1`, expected a boolean for `on`"},
      {R"({"legacy":3,"names":{}})", "invalid type: map, expected a sequence for `names`"},
      {R"("x")", "invalid type: string \"x\", expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto read = PassArgs::fields().read_json(base::Json::parse(c.arguments));
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->on, c.on);
    EXPECT_EQ(read->names, c.names);
    EXPECT_EQ(read->body ? std::optional<std::string>(read->body->dump()) : std::nullopt, c.body);
    EXPECT_EQ(read->legacy, c.legacy);
  }
}

// Keys given twice are refused at every depth, before any row is read, and
// the refusal names the key.
TEST(FieldTable, DuplicateKeysAreRefusedWhereverTheyAre) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c :
       {Case{R"({"steps":[],"steps":[]})", "duplicate field `steps`"},
        Case{R"({"steps":[{"content":"a","content":"b","status":"a"}]})", "duplicate field `content`"}}) {
    auto read = read_argument_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().to_string(), c.message) << c.text;
  }
}

// Rows a GitHub-style lookup uses: choices named once in an array, a signed
// 64-bit integer, and a text key the schema does not show.
constexpr std::array<std::string_view, 2> kLookupKinds = {"pr", "commit"};

struct LookupArgs {
  std::string kind;
  std::optional<int64_t> number;
  std::optional<std::string> hint;
  static const Fields<LookupArgs>& fields() {
    static const Fields<LookupArgs> table =
        Fields<LookupArgs>()
            .field("kind", &LookupArgs::kind, Prop().enumerate(kLookupKinds).describe("which"))
            .field("number", &LookupArgs::number, "the number")
            .unlisted("hint", &LookupArgs::hint);
    return table;
  }
};

TEST(FieldTable, ChoicesFromAnArraySignedIntegersAndUnlistedTexts) {
  EXPECT_EQ(LookupArgs::fields().schema().dump(),
            R"({"type":"object","properties":{"kind":{"type":"string","enum":["pr","commit"],"description":"which"},)"
            R"("number":{"type":"integer","description":"the number"}},"required":["kind"]})");
  struct Case {
    std::string arguments;
    std::string error;  // empty: read
    std::optional<int64_t> number;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {R"({"kind":"pr","number":-9223372036854775808,"hint":"h"})", "", INT64_MIN, "h"},
      {R"({"kind":"pr","number":9223372036854775807})", "", INT64_MAX},
      {R"({"kind":"pr","number":0})", "", 0},
      {R"({"kind":"pr","number":null,"hint":null})", ""},
      {R"({"kind":"pr","number":9223372036854775808})",
       "invalid type: integer `9223372036854775808`, expected an integer for `number`"},
      {R"({"kind":"pr","number":1.5})", "invalid type: floating point `1.5`, expected an integer for `number`"},
      {R"({"kind":"pr","number":"7"})", "invalid type: string \"7\", expected an integer for `number`"},
      {R"({"kind":"pr","number":true})", "invalid type: boolean `true`, expected an integer for `number`"},
      {R"({"kind":"pr","hint":1})", "invalid type: integer `1`, expected a string for `hint`"},
      {R"({"kind":"pr","hint":{}})", "invalid type: map, expected a string for `hint`"},
      // Rows are read in order: the unlisted key comes last.
      {R"({"kind":"pr","number":"x","hint":1})", "invalid type: string \"x\", expected an integer for `number`"},
  };
  for (const Case& c : cases) {
    auto read = LookupArgs::fields().read_json(base::Json::parse(c.arguments));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.arguments << ": " << read.error();
      EXPECT_EQ(read->number, c.number) << c.arguments;
      EXPECT_EQ(read->hint, c.hint) << c.arguments;
    } else {
      ASSERT_FALSE(read) << c.arguments;
      EXPECT_EQ(read.error(), c.error) << c.arguments;
    }
  }
}

// Rows beyond the plain kinds: a field read but not offered (it keeps its
// place in the array), a second name of a text field, a list of records that
// may be absent, a field read by its own code, the members no row names,
// and a schema order that differs from the reading order.
struct WideArgs {
  std::string id;
  std::optional<std::string> hidden;
  std::vector<StepArgs> steps;
  int calls = 0;
  std::optional<int32_t> last;
  base::Json extra;
  static const Fields<WideArgs>& fields() {
    static const Fields<WideArgs> table =
        Fields<WideArgs>()
            .field("id", &WideArgs::id, "the id")
            .field("hidden", &WideArgs::hidden, "not offered")
            .unshown()
            .alias("legacy_id", &WideArgs::hidden, "hidden")
            .field("steps", &WideArgs::steps, "steps")
            .custom("count", base::Json{{"type", "integer"}},
                    [](ArgReader& r, WideArgs& a) {
                      ++a.calls;
                      if (auto n = r.optional_uint("count"); n && *n > 9) r.fail("count too large");
                    })
            .field("last", &WideArgs::last, "last")
            .rest([](base::Json members, WideArgs& a) { a.extra = std::move(members); })
            .schema_order({"last", "id"});
    return table;
  }
};

TEST(FieldTable, UnshownAliasedCustomAndRestRows) {
  EXPECT_EQ(WideArgs::fields().schema().dump(),
            R"({"type":"object","properties":{"last":{"type":"integer","description":"last"},)"
            R"("id":{"type":"string","description":"the id"},"steps":{"type":"array","description":"steps"},)"
            R"("count":{"type":"integer"}},"required":["id"]})");
  struct Case {
    std::string arguments;
    std::string error;  // empty: read
    std::optional<std::string> hidden;
    std::string extra;  // compact JSON
  };
  const Case cases[] = {
      {R"({"id":"a","hidden":"h","x":1,"":[2]})", "", "h", R"({"x":1,"":[2]})"},
      // The second name: read alone, refused beside the first even when that
      // one is null.
      {R"({"id":"a","legacy_id":"l"})", "", "l", "{}"},
      {R"({"legacy_id":"l","id":"a","hidden":"h"})", "duplicate field `hidden`"},
      {R"({"id":"a","hidden":null,"legacy_id":"l"})", "duplicate field `hidden`"},
      {R"({"id":"a","steps":null})", "invalid type: null, expected a sequence for `steps`"},
      {R"({"id":"a","steps":[["c"]]})", "missing field `status` in `steps[0]`"},
      {R"({"id":"a","count":10})", "count too large"},
      // The array: the unshown field keeps its place; aliases and the rest
      // have none.
      {R"(["a","h",[["c","a"]],3,7])", "", "h", "{}"},
      {R"(["a",null,[],10])", "count too large"},
      // A list is never null, in the array as in the object.
      {R"(["a",null,null])", "invalid type: null, expected a sequence for `steps`"},
      {R"(["a",null,null,null,null,1])", "invalid length 6, expected 5 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto read = WideArgs::fields().read_json(base::Json::parse(c.arguments));
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, "a");
    EXPECT_EQ(read->hidden, c.hidden);
    EXPECT_EQ(read->calls, 1);
    EXPECT_EQ(read->extra.dump(), c.extra);
  }
}

}  // namespace
}  // namespace agent::tools
