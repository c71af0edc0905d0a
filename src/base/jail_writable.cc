#include "base/jail_writable.h"

#include <system_error>

#include "base/file.h"
#include "base/workspace_root.h"

namespace base {
namespace fs = std::filesystem;
namespace {

// Absolute and normalised, without a trailing separator.
fs::path as_written(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  if (ec) out = p;
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Links resolved as far as the path exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(as_written(p), ec);
  return ec ? as_written(p) : as_written(out);
}

}  // namespace

std::vector<fs::path> jail_writable_places() {
  std::vector<fs::path> places(std::begin(kWritableInEveryJail), std::end(kWritableInEveryJail));
  places.push_back(default_workspace_root());
  return places;
}

bool lies_in_jail_writable_place(const fs::path& p, const std::vector<fs::path>& places) {
  const fs::path forms[] = {as_written(p), resolved(p)};
  for (const auto& place : places) {
    if (place.empty()) continue;
    for (const fs::path& at : {as_written(place), resolved(place)}) {
      for (const auto& form : forms) {
        // By whole components: "/tmpx" is not below "/tmp".
        if (at == form || is_strictly_below(at, form)) return true;
      }
    }
  }
  return false;
}

}  // namespace base
