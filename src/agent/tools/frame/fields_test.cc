// Field tables: one table gives a record's reader and its schema, through
// TypedTool, the way a tool uses it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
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
    static const Fields<SampleArgs> table =
        Fields<SampleArgs>()
            .field("name", &SampleArgs::name, "the name")
            .field("note", &SampleArgs::note, "a note")
            .field("block", &SampleArgs::block, "a block", kListedRequired)
            .field("count", &SampleArgs::count, "how many")
            .field("quiet", &SampleArgs::quiet, "say less")
            .unlisted("hidden", [](const base::Json& value, SampleArgs& args) {
              if (value.is_string()) args.hidden.push_back(value.get<std::string>());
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
      {R"([])", "invalid type: sequence, expected an object"},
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
  const auto json =
      base::Json::parse(R"({"name":"n","note":"t","block":"b","count":7,"quiet":true,"hidden":"h"})");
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

}  // namespace
}  // namespace agent::tools
