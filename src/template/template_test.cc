/*
 * Checks the template engine against real Jinja and against fixed strings. The main table gives
 * each set of templates and one shared context to both our Environment and a python3 oracle, then
 * compares the rendered bytes, so it holds no expected output. Errors, the front map,
 * render_source and name handling are checked against strings written out here, with the oracle
 * asked only whether it fails too. Templates must be added to an Environment before a render can
 * find them by name.
 */
#include "template/template.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "template/testing/jinja_oracle.h"

namespace tmpl {
namespace {

using testing::jinja_render;

// Shared by both renderers, so a change here alters both sides of the comparison. It holds several
// kinds of falsy value (false, null, an empty string, an empty list) because conditions and `or`
// must treat them alike. The é in `word` takes two bytes in UTF-8, so `word | length` gives 5 only
// if characters are counted; bytes would give 6. The names `missing` and `gone` must stay absent,
// and `record` must not gain `zzz`, since the error cases rely on them being undefined.
const Value kContext = Value::parse(R"({
  "yes": true, "no": false, "nothing": null, "empty": "", "word": "héllo",
  "tools": ["read", "bash", "ask"], "none_listed": [],
  "servers": [{"name": "linear", "reason": "timeout"}, {"name": "jira", "reason": "auth"}],
  "one": ["github"], "two": ["github", "github_work"], "n": 3, "record": {"a": 1, "b": "x"}
})");

struct Case {
  const char* label;
  // The other entries are include targets, keyed by the name the include tag uses. The oracle also
  // uses each key as a path below its template directory, so "partials/p.j2" becomes a file in a
  // subdirectory.
  std::map<std::string, std::string> templates;  // "main" is rendered
};

// Adds templates in name order, which may put an includer before its target; that works because an
// include is looked up at render time, not when its template is added.
Environment environment_of(const std::map<std::string, std::string>& templates) {
  Environment env;
  for (const auto& [name, source] : templates) {
    auto added = env.add(name, source);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void. A refused template is thus recorded as a failure and the loop goes on. The streamed
    // text is evaluated only when the check fails, so error() is read only when there is one.
    EXPECT_TRUE(added.has_value()) << name << ": " << added.error().to_string();
  }
  return env;
}

// Every case renders byte for byte as Jinja renders it.
TEST(TemplateEngine, RendersAsJinjaDoes) {
  // Most of these turn on white space. In "block lines vanish" the newline after each block tag is
  // dropped, so the result is "a\nin\nb\n". In "plus keeps the newline" the `+%}` form turns that
  // off for both tags, giving "\nline\n\nafter\n".
  const Case cases[] = {
      {"plain text keeps its final newline", {{"main", "Hello\nworld\n"}}},
      {"no final newline", {{"main", "Hello {{ word }}"}}},
      {"block lines vanish", {{"main", "a\n{% if yes %}\nin\n{% endif %}\nb\n"}}},
      {"false branch", {{"main", "a\n{% if no %}\nin\n{% else %}\nout\n{% endif %}\nb\n"}}},
      {"elif chain",
       {{"main", "{% if no %}\n1\n{% elif nothing %}\n2\n{% elif yes %}\n3\n{% else %}\n4\n{% endif %}\n"}}},
      {"indented blocks lose indentation", {{"main", "x\n    {% if yes %}\n  kept indent\n    {% endif %}\ny\n"}}},
      {"nested indented blocks after a trimmed newline",
       {{"main", "{% if yes %}\n    {% if yes %}\n  B\n    {% endif %}\n{% endif %}\nend\n"}}},
      {"inline blocks keep their line", {{"main", "a {% if yes %}b{% endif %} c\n  d {% if no %}x{% endif %}\n"}}},
      {"block after output on one line", {{"main", "{{ word }}  {% if yes %}B{% endif %}\n"}}},
      {"minus strips both sides", {{"main", "a  \n\n  {%- if yes -%}  \n\n  b  \n {%- endif %}\nc\n"}}},
      {"minus on output tags", {{"main", "a   {{- word -}}   \n  b\n"}}},
      {"plus keeps the newline", {{"main", "{% if yes +%}\nline\n{% endif +%}\nafter\n"}}},
      {"plus on the left keeps indentation", {{"main", "  {%+ if yes %}\nx\n  {%+ endif %}\n"}}},
      {"comments", {{"main", "a\n{# one #}\n  {# two #}\nb {# three #} c\n{#- four -#}  \nd\n{# multi\nline #}\ne\n"}}},
      {"template starting with an indented tag", {{"main", "  {% if yes %}A{% endif %}\n"}}},
      {"block at end without newline", {{"main", "text\n{% if yes %}\nT\n{% endif %}"}}},
      {"carriage returns become newlines", {{"main", "a\r\nb\rc\r\n{% if yes %}\r\nd\r\n{% endif %}\r\n"}}},
      {"membership and logic",
       {{"main",
         "{% if \"bash\" in tools %}bash {% endif %}{% if 'git' not in tools %}nogit {% endif %}"
         "{% if \"ask\" in tools and not no %}ask {% endif %}{% if no or 'read' in tools %}read {% endif %}"
         "{% if \"web\" in [\"web\", \"x\"] %}lit {% endif %}{% if 'ell' in word %}sub {% endif %}"
         "{% if n == 3 and n != 4 and n > 2 and n >= 3 and n < 4 and n <= 3 %}cmp{% endif %}\n"}}},
      {"or and and return operands", {{"main", "{{ empty or word }} {{ word and n }} {{ nothing or 'd' }}\n"}}},
      {"loops with loop variables",
       {{"main",
         "{% for t in tools %}{{ loop.index }}/{{ loop.length }} {{ t }}{% if loop.first %} first{% endif %}"
         "{% if not loop.last %}, {% endif %}{% endfor %}\n"
         "{% for s in servers %}\n- `{{ s.name }}` ({{ s[\"reason\"] }}) {{ loop.index0 }} {{ loop.revindex }}\n{% endfor %}\n"
         "{% for t in none_listed %}never{% endfor %}done\n"}}},
      {"nested loops shadow loop",
       {{"main",
         "{% for a in one %}{% for b in two %}{{ a }}{{ loop.index }}{% endfor %}{{ loop.index }}{% endfor %}\n"}}},
      {"filters",
       {{"main",
         "{{ tools | join(\", \") }}|{{ tools|join }}|{{ tools | length }}|{{ word | length }}|{{ two|length > 1 }}|{{ record|length }}\n"}}},
      {"printing scalars",
       {{"main", "{{ yes }} {{ no }} {{ nothing }} {{ n }} {{ 42 }} {{ \"it's\" }} {{ \"q\\\"\\n\" }}\n"}}},
      {"tests",
       {{"main", "{{ word is defined }} {{ missing is defined }} {{ nothing is none }} {{ n is not none }}\n"}}},
      {"attribute and index access",
       {{"main", "{{ record.a }} {{ record['b'] }} {{ tools[0] }} {{ tools[2] }} {{ servers[1].name }}\n"}}},
      {"include with the caller's context",
       {{"main",
         "top\n{% include \"partials/p.j2\" %}\n{% if yes %}\n\n{% include 'partials/p.j2' %}\n{% endif %}\nend\n"},
        {"partials/p.j2", "partial {{ word }}\n"}}},
      {"include inside a loop sees the loop variable",
       {{"main", "{% for t in tools %}{% include \"item.j2\" %}{% endfor %}"}, {"item.j2", "[{{ t }}]\n"}}},
      {"unicode text", {{"main", "Größe — “quotes” → {{ word }} ✓\n"}}},
      {"braces that are not tags", {{"main", "a { b } {x} }} %} #} c\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh environment for each case, since they all use the name "main" and adding a name
    // twice is refused.
    Environment env = environment_of(c.templates);
    auto ours = env.render("main", kContext);
    auto oracle = jinja_render(c.templates, "main", kContext);
    // These two checks must come before the comparison: a failed oracle has no output to compare
    // with, and `ours` may be dereferenced only when it holds a value. Either failure ends the
    // whole test, while a mismatch in the output lets the remaining cases run.
    ASSERT_TRUE(oracle.ok) << oracle.error;
    ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
    EXPECT_EQ(*ours, oracle.output);
  }
}

// A key of the front map hides the context's key; everything else still
// comes from the context.
TEST(TemplateEngine, FrontMapHidesContextKeys) {
  Environment env = environment_of({{"main", "{{ override }} {{ word }}\n"}});
  // `override` is in both maps and `word` only in this one, so a single output line shows both the
  // hiding and the fallback.
  Value context = {{"override", "caller"}, {"word", "w"}};
  Value front = {{"override", "front"}};
  auto out = env.render("main", context, &front);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, "front w\n");
}

// The rendered text is passed in directly and never added, yet its include is resolved from the
// stored templates. The newline after the include tag is trimmed, so the one after "héllo" comes
// from the partial itself; without either rule the output would have two newlines there or none.
TEST(TemplateEngine, RenderSourceFindsStoredIncludes) {
  Environment env = environment_of({{"partials/trust.j2", "trust {{ word }}\n"}});
  auto out = env.render_source("override", "- {% include \"partials/trust.j2\" %}\nend\n", kContext);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, "- trust héllo\nend\n");
}

struct ErrorCase {
  const char* label;
  std::map<std::string, std::string> templates;
  bool at_parse;               // refused when added, not when rendered
  // Compared as a prefix, so whatever follows it in the message is free to change.
  std::string expected_start;  // our message starts with the template and line
  // Set to false only for printing a list, which Jinja writes out in Python's notation and our
  // engine refuses.
  bool jinja_fails = true;     // Jinja refuses it too
};

// Every refusal names the template and the line; Jinja refuses the same texts.
TEST(TemplateEngine, ErrorsNameTemplateAndLine) {
  const ErrorCase cases[] = {
      {"undefined in output",
       {{"main", "a\n{{ missing }}\n"}},
       false,
       "template 'main', line 2: 'missing' is undefined"},
      {"undefined in a condition",
       {{"main", "a\nb\n{% if missing %}x{% endif %}\n"}},
       false,
       "template 'main', line 3: 'missing' is undefined"},
      {"undefined in a membership test",
       {{"main", "{% if 'a' in missing %}x{% endif %}"}},
       false,
       "template 'main', line 1: 'missing' is undefined"},
      {"missing attribute",
       {{"main", "\n{{ record.zzz }}"}},
       false,
       "template 'main', line 2: 'dict' object has no attribute 'zzz'"},
      {"attribute of undefined",
       {{"main", "{{ missing.name }}"}},
       false,
       "template 'main', line 1: 'missing' is undefined"},
      {"undefined in an included template",
       {{"main", "x\n{% include 'inc.j2' %}\n"}, {"inc.j2", "\n\n{{ gone }}\n"}},
       false,
       "template 'inc.j2', line 3: 'gone' is undefined"},
      {"an included template has no loop",
       {{"main", "{% for t in tools %}{% include 'inc.j2' %}{% endfor %}"}, {"inc.j2", "{{ loop.index }}"}},
       false,
       "template 'inc.j2', line 1: 'loop' is undefined"},
      {"unknown filter",
       {{"main", "\n\n{{ tools | upper_case }}"}},
       true,
       "template 'main', line 3: no filter named 'upper_case'"},
      {"unknown test",
       {{"main", "{{ n is odd_number }}"}},
       true,
       "template 'main', line 1: no test named 'odd_number'"},
      {"unclosed if", {{"main", "a\n{% if yes %}\nb\n"}}, true, "template 'main', line 2: missing 'endif'"},
      {"unclosed for", {{"main", "{% for t in tools %}\n"}}, true, "template 'main', line 1: missing 'endfor'"},
      {"stray end tag", {{"main", "a\n\n{% endfor %}\n"}}, true, "template 'main', line 3: unexpected 'endfor'"},
      {"mismatched end tag",
       {{"main", "{% if yes %}\n{% endfor %}\n"}},
       true,
       "template 'main', line 2: unexpected 'endfor', expected 'endif'"},
      {"unknown tag", {{"main", "x\n{% frobnicate %}"}}, true, "template 'main', line 2: unknown tag 'frobnicate'"},
      {"unterminated comment",
       {{"main", "a\n{# never closed\n"}},
       true,
       "template 'main', line 2: missing end of comment tag"},
      {"unterminated tag", {{"main", "a\n{{ word "}}, true, "template 'main', line 2: unexpected end of template"},
      {"unterminated string", {{"main", "{{ 'abc }}\n"}}, true, "template 'main', line 1: unterminated string literal"},
      {"bad expression", {{"main", "\n{% if and %}x{% endif %}"}}, true, "template 'main', line 2: unexpected 'and'"},
      {"missing include",
       {{"main", "\n{% include 'nowhere.j2' %}"}},
       false,
       "template 'main', line 2: template 'nowhere.j2' not found"},
      {"printing a list",
       {{"main", "{{ tools }}"}},
       false,
       "template 'main', line 1: cannot print a value of type 'list'",
       false},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Filled by hand instead of through environment_of, which would count a refused template as a
    // test failure; here it is often the expected result.
    Environment env;
    std::string message;
    bool refused_at_parse = false;
    for (const auto& [name, source] : c.templates) {
      auto added = env.add(name, source);
      if (!added) {
        refused_at_parse = true;
        message = added.error().to_string();
      }
    }
    // A render is tried only when every template was accepted; otherwise the message from add is
    // the one to check.
    if (!refused_at_parse) {
      auto out = env.render("main", kContext);
      ASSERT_FALSE(out.has_value()) << *out;
      message = out.error().to_string();
    }
    EXPECT_EQ(refused_at_parse, c.at_parse) << message;
    // substr stops at the end of a shorter message, so that case shows as a mismatch and does not
    // throw.
    EXPECT_EQ(message.substr(0, c.expected_start.size()), c.expected_start) << message;
    if (c.jinja_fails) {
      // Only the fact of failure is compared, as Jinja words its errors differently.
      EXPECT_FALSE(jinja_render(c.templates, "main", kContext).ok);
    }
  }
}

// The two templates include each other, so rendering goes a, b, a, b until the nesting limit stops
// it with an error. The message is searched for a phrase, which leaves the limit's value and the
// place where it is hit open.
TEST(TemplateEngine, SelfIncludeFailsInsteadOfRecursingForever) {
  Environment env = environment_of({{"a.j2", "a{% include 'b.j2' %}"}, {"b.j2", "b{% include 'a.j2' %}"}});
  auto out = env.render("a.j2", kContext);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().to_string().find("includes nest deeper than"), std::string::npos) << out.error().to_string();
}

TEST(TemplateEngine, DuplicateNamesAndUnknownTemplatesAreRefused) {
  Environment env;
  ASSERT_TRUE(env.add("a", "x").has_value());
  EXPECT_FALSE(env.add("a", "y").has_value());
  // The refused second add must leave the first text in place.
  EXPECT_EQ(*env.source("a"), "x");
  auto out = env.render("b", kContext);
  ASSERT_FALSE(out.has_value());
  // No line number here, because the caller asked for the template by name; an include of an
  // absent template does report the line of its tag.
  EXPECT_EQ(out.error().to_string(), "template 'b' not found");
}

}  // namespace
}  // namespace tmpl
