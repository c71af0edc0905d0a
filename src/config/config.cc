/*
 * Answers which compaction settings a model gets: a configured entry wins over the built-in table,
 * and a name found in neither gets the default values of ModelCompaction.
 */
#include "config/config.h"

#include <array>
#include <utility>

namespace config {
namespace {

constexpr std::array<std::pair<std::string_view, ModelCompaction>, 5> kBuiltIn{{
    {"gpt-4o", {128000, 80, true}},
    {"gpt-4o-mini", {128000, 80, true}},
    {"gpt-5-mini", {300000, 80, true}},
    {"claude-3-opus-20240229", {200000, 80, true}},
    {"claude-3-5-sonnet-20241022", {200000, 80, true}},
}};

}  // namespace

ModelCompaction Config::resolve_model_compaction(std::string_view model_name) const {
  if (compaction_by_model && !compaction_by_model->empty()) {
    // The map's std::less<> comparator accepts the string_view directly, without building a
    // string.
    if (const auto it = compaction_by_model->find(model_name); it != compaction_by_model->end()) return it->second;
  }
  for (const auto& [name, entry] : kBuiltIn) {
    if (name == model_name) return entry;
  }
  return ModelCompaction{};
}

}  // namespace config
