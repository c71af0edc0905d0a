// A small template engine with Jinja syntax, just what the prompt templates
// use: `{{ }}` output, `if`/`elif`/`else`, `for` with `loop`, `include`,
// comments, whitespace control ("-", "+"), string, integer and list
// literals, `and`/`or`/`not`, `in`/`not in`, comparisons, `.`/`[]` access,
// the filters `length` and `join` and the tests `defined` and `none`. Its
// settings are fixed: trim blocks, strip blocks on the left, the final newline
// kept, strict undefined variables, no escaping. Lists and records print as
// an error, not in Python's notation.
//
// An Environment is filled once (each template parsed when added) and is
// read-only afterwards: render() is const and safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tmpl {

// Context values: texts, booleans, integers, none, lists and records.
using Value = nlohmann::ordered_json;

struct Template;

class Environment {
 public:
  Environment();
  ~Environment();
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;

  // Parses `source` and stores it under `name`. A parse error names the
  // template and the line: "template 'a.j2', line 3: ...".
  base::Result<void> add(std::string name, std::string source);

  // Renders a stored template. `context` is an object; `front`, when given,
  // is an object whose keys hide the context's keys of the same name.
  base::Result<std::string> render(std::string_view name, const Value& context, const Value* front = nullptr) const;

  // Parses `source` as a one-off template called `name` (its includes find
  // the stored templates) and renders it. Only for compiled-in texts: a
  // template can read every context value.
  base::Result<std::string> render_source(std::string_view name, std::string_view source, const Value& context,
                                          const Value* front = nullptr) const;

  // The stored names in the order they were added, and a stored source.
  const std::vector<std::string>& names() const { return names_; }
  const std::string* source(std::string_view name) const;
  // A stored template, for the renderer's includes.
  const Template* find(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<Template>, std::less<>> templates_;
  std::vector<std::string> names_;
};

}  // namespace tmpl
