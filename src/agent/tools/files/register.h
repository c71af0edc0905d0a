// make_files_tools: the family's maker, the file tools of one agent in their
// fixed order: read, write, edit, grep, find_files, list_dir. The assembly
// calls it on the loop with the run's root and read tracking.
#pragma once

#include <cstdint>
#include <string>

#include "agent/tools/files/read.h"
#include "agent/tools/frame/run_context.h"
#include "agent/tools/frame/tool_state.h"

namespace agent::tools::files {

struct FilesContext {
  std::string root;  // the run's root, valid UTF-8; each tool takes its own copy
  ToolState state;   // the run's read tracking, shared by read, write and edit
  uint64_t max_file_bytes = kDefaultMaxFileBytes;
};

ToolList make_files_tools(const FilesContext& context);

}  // namespace agent::tools::files
