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
#include <vector>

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

// One render: `name` with `context`. With `override_source`, that text is
// first rendered with the context and its result passed as the `override`
// key in front of the context, as the preamble does.
struct OracleJob {
  std::string name;
  nlohmann::ordered_json context;
  std::optional<std::string> override_source;
};

// Renders every job out of `templates` in one python3 process.
inline std::vector<OracleResult> jinja_render_all(const std::map<std::string, std::string>& templates,
                                                  const std::vector<OracleJob>& jobs) {
  static constexpr const char* kScript = R"PY(
import json, sys
import jinja2
d = sys.argv[1]
env = jinja2.Environment(loader=jinja2.FileSystemLoader(d + "/templates"), trim_blocks=True,
                         lstrip_blocks=True, keep_trailing_newline=True,
                         undefined=jinja2.StrictUndefined, autoescape=False)
with open(d + "/jobs.json", encoding="utf-8") as f:
    jobs = json.load(f)
for i, job in enumerate(jobs):
    ctx = job["context"]
    try:
        if job["override"] is not None:
            ctx = dict(ctx, override=env.from_string(job["override"]).render(ctx))
        out = env.get_template(job["name"]).render(ctx)
        with open(d + "/out-" + str(i), "wb") as f:
            f.write(out.encode("utf-8"))
    except Exception as e:
        with open(d + "/error-" + str(i), "w", encoding="utf-8") as f:
            f.write(type(e).__name__ + ": " + str(e))
)PY";
  test_support::TempDir dir;
  for (const auto& [template_name, source] : templates) write_all(dir.path() / "templates" / template_name, source);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const OracleJob& job : jobs) {
    list.push_back({{"name", job.name},
                    {"context", job.context},
                    {"override", job.override_source ? nlohmann::ordered_json(*job.override_source) : nullptr}});
  }
  write_all(dir.path() / "jobs.json", list.dump());
  write_all(dir.path() / "render.py", kScript);
  std::string command = std::string(AGENT_PYTHON3) + " '" + (dir.path() / "render.py").string() + "' '" +
                        dir.path().string() + "' </dev/null";
  int status = std::system(command.c_str());
  std::vector<OracleResult> results(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto out = dir.path() / ("out-" + std::to_string(i));
    if (status == 0 && std::filesystem::exists(out)) {
      results[i].ok = true;
      results[i].output = read_all(out);
    } else {
      results[i].error = read_all(dir.path() / ("error-" + std::to_string(i)));
      if (results[i].error.empty()) results[i].error = "python3 failed with status " + std::to_string(status);
    }
  }
  return results;
}

inline OracleResult jinja_render(const std::map<std::string, std::string>& templates, const std::string& name,
                                 const nlohmann::ordered_json& context,
                                 const std::optional<std::string>& override_source = std::nullopt) {
  return jinja_render_all(templates, {OracleJob{name, context, override_source}}).front();
}

}  // namespace tmpl::testing
