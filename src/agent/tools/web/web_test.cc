// websearch and webfetch against the in-process test manager: their
// descriptions and schemas, the argument forms, what each sends and how each
// renders the manager's answers and failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/frame/gate.h"
#include "agent/tools/web/web_tools.h"
#include "base/json.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/gated_tool_call.h"

namespace agent::tools::web {
namespace {

using test_support::Reply;

using test_support::call_tool;
using test_support::Outcome;

// One search result; an empty title or snippet is set as an empty string.
proto::WebSearchResult hit(std::string title, std::string url, std::string snippet) {
  proto::WebSearchResult r;
  r.set_title(std::move(title));
  r.set_url(std::move(url));
  r.set_snippet(std::move(snippet));
  return r;
}

// The manager's answer to a fetch. The url here is the one served, which may differ from the one
// asked for.
proto::WebFetchResponse page(std::string url, std::string title, std::string markdown) {
  proto::WebFetchResponse r;
  r.set_url(std::move(url));
  r.set_title(std::move(title));
  r.set_markdown(std::move(markdown));
  return r;
}

// Each test gets a new fixture, so the fake manager's request counts start at zero. Within a test
// they add up over all calls, which is why loops compare against an earlier count or look at the
// last request.
class WebToolsTest : public ::testing::Test {
 protected:
  // Returns a raw pointer so that the variable is set inside a member initializer; env_ takes
  // ownership at once.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }
  // Members are built in the order they are declared, and that order matters: the environment is
  // set before the manager and client exist, the client needs the manager, and both tools need the
  // client. Destruction runs the other way, so the tools go first and the environment last.
  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
  std::shared_ptr<AgentTool> search_ = make_websearch(client_, "sess-1");
  std::shared_ptr<AgentTool> fetch_ = make_webfetch(client_, "sess-1");
};

// The schemas are compared as compact text, so the order of the keys and every word of the
// descriptions are pinned, not just the structure.
TEST_F(WebToolsTest, DescriptionsAndSchemasAreTheModelFacingTexts) {
  EXPECT_EQ(search_->name(), "websearch");
  EXPECT_EQ(search_->description().size(), 252u);
  EXPECT_EQ(
      base::to_compact(search_->parameters()),
      R"({"type":"object","properties":{"query":{"type":"string","description":"Natural language search query."},)"
      R"("num_results":{"type":"integer","description":"Maximum number of results to return. Default 10, max 20."},)"
      R"("category":{"type":"string","description":"Optional Exa category hint that routes the query through a )"
      R"(specialized index. One of: \"general\" (default, no filter), \"company\", \"research paper\", \"news\", )"
      R"(\"personal site\", \"financial report\", \"people\", \"pdf\", \"tweet\", \"github\", \"linkedin\". Pick )"
      R"(the category that best matches the information being sought."}},"required":["query"]})");
  // Measured on the decoded string, where each escaped quote of the text above is a single byte.
  EXPECT_EQ(search_->parameters()["properties"]["category"]["description"].get<std::string>().size(), 305u);

  EXPECT_EQ(fetch_->name(), "webfetch");
  EXPECT_EQ(fetch_->description().size(), 251u);
  EXPECT_EQ(base::to_compact(fetch_->parameters()),
            R"({"type":"object","properties":{"url":{"type":"string","description":"Absolute http(s) URL to fetch."}},)"
            R"("required":["url"]})");
}

// The tool passes on what it was given without correcting it: the query keeps its spaces, 50 goes
// out although the schema names 20 as the maximum, and neither -1 nor an unlisted category is
// refused. A null or missing option leaves the field unset, and an unknown key is ignored.
TEST_F(WebToolsTest, SearchSendsTheArgumentsAsGiven) {
  struct Case {
    std::string arguments;
    std::string query;
    std::optional<int32_t> num_results;
    std::optional<std::string> category;
  };
  const std::vector<Case> cases = {
      {R"({"query":"  rust async  "})", "  rust async  ", std::nullopt, std::nullopt},
      {R"({"query":"q","num_results":50,"category":"podcasts"})", "q", 50, "podcasts"},
      {R"({"query":"q","num_results":-1,"category":null})", "q", -1, std::nullopt},
      {R"(["q", 5, null])", "q", 5, std::nullopt},
      {R"({"query":"q","other":true})", "q", std::nullopt, std::nullopt},
  };
  // An empty response serves every case and renders as the fixed "No results found." text.
  manager_.set_default("WebSearch", Reply::message(proto::WebSearchResponse()));
  for (const Case& c : cases) {
    // Earlier cases have left their requests in the manager, so exactly one more than this count
    // must be there after the call.
    const size_t before = manager_.requests("WebSearch").size();
    Outcome out = call_tool(search_, c.arguments);
    EXPECT_EQ(out.text, "No results found.") << c.arguments;
    auto sent = manager_.requests_as<proto::WebSearchRequest>("WebSearch");
    ASSERT_EQ(sent.size(), before + 1) << c.arguments;
    const proto::WebSearchRequest& r = sent.back();
    EXPECT_EQ(r.session_id(), "sess-1");
    EXPECT_EQ(r.query(), c.query) << c.arguments;
    // Presence is checked apart from the value, as an unset number would otherwise read as 0 and
    // pass for a sent one.
    EXPECT_EQ(r.has_num_results(), c.num_results.has_value()) << c.arguments;
    if (c.num_results) {
      EXPECT_EQ(r.num_results(), *c.num_results) << c.arguments;
    }
    EXPECT_EQ(r.has_category(), c.category.has_value()) << c.arguments;
    if (c.category) {
      EXPECT_EQ(r.category(), *c.category) << c.arguments;
    }
  }
}

// Covers a blank query, a missing one, a number given as a string, a number out of range and an
// array that is too long. 2147483648 is one more than a 32-bit signed integer can hold.
TEST_F(WebToolsTest, SearchRefusesBeforeSending) {
  struct Case {
    std::string arguments;
    std::string text;  // a prefix of what the model sees
  };
  const std::vector<Case> cases = {
      {R"({"query":" \t "})", "query is required"},           {R"({"num_results":3})", "missing field `query`"},
      {R"({"query":"q","num_results":"3"})", "invalid type"}, {R"({"query":"q","num_results":2147483648})", "invalid"},
      {R"(["q", 5, null, 1])", "invalid length 4"},
  };
  for (const Case& c : cases) {
    Outcome out = call_tool(search_, c.arguments);
    EXPECT_TRUE(out.error) << c.arguments;
    EXPECT_NE(out.text.find(c.text), std::string::npos) << c.arguments << " -> " << out.text;
  }
  // Checked once after the loop: none of the cases may have reached the manager.
  EXPECT_EQ(manager_.attempts("WebSearch"), 0u);
}

// The array form holds exactly the three values; a shorter array is not
// read with its tail absent.
TEST_F(WebToolsTest, SearchArrayFormHoldsExactlyThreeValues) {
  // Nulls count as elements, so ["q", null, null] is sent while ["q"] is refused, though both
  // carry the same information.
  struct Case {
    std::string arguments;
    std::string error;  // empty: sent
  };
  const std::vector<Case> cases = {
      {R"([])", "invalid length 0, expected 3 elements"},
      {R"(["q"])", "invalid length 1, expected 3 elements"},
      {R"(["q", 5])", "invalid length 2, expected 3 elements"},
      {R"(["q", null, null])", ""},
      {R"(["q", 5, "news"])", ""},
      {R"(["q", 5, null, 1])", "invalid length 4, expected 3 elements"},
  };
  manager_.set_default("WebSearch", Reply::message(proto::WebSearchResponse()));
  for (const Case& c : cases) {
    // The difference between the counts before and after the call shows whether this case was
    // sent, whatever the earlier ones did.
    const size_t before = manager_.requests("WebSearch").size();
    Outcome out = call_tool(search_, c.arguments);
    const size_t sent = manager_.requests("WebSearch").size() - before;
    if (c.error.empty()) {
      EXPECT_FALSE(out.error) << c.arguments << " -> " << out.text;
      EXPECT_EQ(sent, 1u) << c.arguments;
    } else {
      EXPECT_TRUE(out.error) << c.arguments;
      EXPECT_NE(out.text.find(c.error), std::string::npos) << c.arguments << " -> " << out.text;
      EXPECT_EQ(sent, 0u) << c.arguments;
    }
  }
}

// Hits are numbered from 1 and parted by a blank line, with none after the last. The second has no
// title, which leaves "2. " with its trailing space, and no snippet, which drops that line
// altogether. Markup in a title is passed through unescaped.
TEST_F(WebToolsTest, SearchRendersHitsInOrder) {
  proto::WebSearchResponse response;
  *response.add_results() = hit("First", "https://a.example/1", "about a");
  *response.add_results() = hit("", "https://b.example/2", "");
  *response.add_results() = hit("Third <b>", "https://c.example/3", "x");
  manager_.push("WebSearch", Reply::message(response));
  Outcome out = call_tool(search_, R"({"query":"q"})");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.text,
            "1. First\n   https://a.example/1\n   about a\n\n"
            "2. \n   https://b.example/2\n\n"
            "3. Third <b>\n   https://c.example/3\n   x");
}

// The manager's failure becomes an error result of the tool, prefixed with the tool's name.
TEST_F(WebToolsTest, SearchFailureNamesTheTool) {
  manager_.set_default("WebSearch", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad query"));
  Outcome out = call_tool(search_, R"({"query":"q"})");
  EXPECT_TRUE(out.error);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test; the rest of the message is left open.
  EXPECT_EQ(out.text.rfind("websearch: ", 0), 0u) << out.text;
}

// The URL goes out byte for byte, even with spaces around it, with a file scheme or with no scheme
// at all. The array form holds the URL as its single element.
TEST_F(WebToolsTest, FetchSendsTheUrlUnchanged) {
  struct Case {
    std::string arguments;
    std::string url;
  };
  const std::vector<Case> cases = {
      {R"({"url":"  https://example.com/a  "})", "  https://example.com/a  "},
      {R"({"url":"file:///etc/passwd"})", "file:///etc/passwd"},
      {R"({"url":"example.com"})", "example.com"},
      {R"(["https://one.example"])", "https://one.example"},
  };
  // An empty title and body still make a successful fetch.
  manager_.set_default("WebFetch", Reply::message(page("https://served.example/", "", "")));
  for (const Case& c : cases) {
    Outcome out = call_tool(fetch_, c.arguments);
    EXPECT_FALSE(out.error) << c.arguments << " -> " << out.text;
    auto sent = manager_.requests_as<proto::WebFetchRequest>("WebFetch");
    // Stops the test here if nothing was sent, since back() on an empty list is undefined.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().url(), c.url) << c.arguments;
    EXPECT_EQ(sent.back().session_id(), "sess-1");
  }
}

// Covers a blank URL, an empty array, an empty object, null and a URL of the wrong type.
TEST_F(WebToolsTest, FetchRefusesBeforeSending) {
  for (const std::string arguments : {R"({"url":"   "})", "[]", "{}", "null", R"({"url":1})"}) {
    Outcome out = call_tool(fetch_, arguments);
    EXPECT_TRUE(out.error) << arguments;
  }
  // Blankness is the one thing the tool checks in the text of a URL; spaces around a real one are
  // kept, as the test above shows.
  EXPECT_EQ(call_tool(fetch_, R"({"url":" "})").text, "url is required");
  // Counts over the loop and the extra call together.
  EXPECT_EQ(manager_.attempts("WebFetch"), 0u);
}

// The request names asked.example but the output must show served.example, so the URL line comes
// from the response. The title line is dropped when the title is empty, while the blank line
// before the body stays even when there is no body, so that text ends in two line feeds.
TEST_F(WebToolsTest, FetchRendersTheServedPage) {
  struct Case {
    proto::WebFetchResponse response;
    std::string text;
  };
  const std::vector<Case> cases = {
      {page("https://served.example/", "Doc", "# Hi\nbody"), "URL: https://served.example/\nTitle: Doc\n\n# Hi\nbody"},
      {page("https://served.example/", "", "body"), "URL: https://served.example/\n\nbody"},
      {page("https://served.example/", "T", ""), "URL: https://served.example/\nTitle: T\n\n"},
  };
  for (const Case& c : cases) {
    // Pushed just before the call that must receive it, so each case is answered with its own
    // page.
    manager_.push("WebFetch", Reply::message(c.response));
    Outcome out = call_tool(fetch_, R"({"url":"https://asked.example/"})");
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.text, c.text);
  }
}

// The refusal is the manager's: the tool sends the address as given and reports the returned
// status under its own name.
TEST_F(WebToolsTest, FetchFailureNamesTheTool) {
  manager_.set_default("WebFetch", Reply::status(grpc::StatusCode::PERMISSION_DENIED, "private address"));
  Outcome out = call_tool(fetch_, R"({"url":"http://10.0.0.1/"})");
  EXPECT_TRUE(out.error);
  EXPECT_EQ(out.text.rfind("webfetch: ", 0), 0u) << out.text;
}

}  // namespace
}  // namespace agent::tools::web
