// Test oracle: renders templates with Debian's python3-jinja2, configured as
// our engine is (trim and left-strip blocks, final newline kept, strict
// undefined, no escaping), in a child python3 process.
//
// Test-only; each call works in its own temporary directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace tmpl::testing {

struct OracleResult {
  bool ok = false;
  std::string output;  // the rendered bytes when ok
  std::string error;   // Jinja's exception when not ok
};

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Renders `name` out of `templates` with `context`. With `override_source`,
// first renders that text with the context and passes the result as the
// `override` key in front of the context, as the preamble does.
inline OracleResult jinja_render(const std::map<std::string, std::string>& templates, const std::string& name,
                                 const nlohmann::ordered_json& context,
                                 const std::optional<std::string>& override_source = std::nullopt) {
  static constexpr const char* kScript = R"PY(
import json, sys
import jinja2
d = sys.argv[1]
name = sys.argv[2]
env = jinja2.Environment(loader=jinja2.FileSystemLoader(d + "/templates"), trim_blocks=True,
                         lstrip_blocks=True, keep_trailing_newline=True,
                         undefined=jinja2.StrictUndefined, autoescape=False)
with open(d + "/context.json", encoding="utf-8") as f:
    ctx = json.load(f)
try:
    with open(d + "/override.j2", "rb") as f:
        over = f.read().decode("utf-8")
except FileNotFoundError:
    over = None
try:
    if over is not None:
        ctx = dict(ctx, override=env.from_string(over).render(ctx))
    out = env.get_template(name).render(ctx)
except Exception as e:
    with open(d + "/error", "w", encoding="utf-8") as f:
        f.write(type(e).__name__ + ": " + str(e))
    sys.exit(3)
with open(d + "/out", "wb") as f:
    f.write(out.encode("utf-8"))
)PY";
  test_support::TempDir dir;
  for (const auto& [template_name, source] : templates) write_all(dir.path() / "templates" / template_name, source);
  write_all(dir.path() / "context.json", context.dump());
  if (override_source) write_all(dir.path() / "override.j2", *override_source);
  write_all(dir.path() / "render.py", kScript);
  std::string command = std::string(AGENT_PYTHON3) + " '" + (dir.path() / "render.py").string() + "' '" +
                        dir.path().string() + "' '" + name + "' </dev/null";
  int status = std::system(command.c_str());
  OracleResult result;
  if (status == 0) {
    result.ok = true;
    result.output = read_all(dir.path() / "out");
  } else {
    result.error = read_all(dir.path() / "error");
    if (result.error.empty()) result.error = "python3 failed with status " + std::to_string(status);
  }
  return result;
}

}  // namespace tmpl::testing
