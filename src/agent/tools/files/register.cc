/*
 * Builds the list of file tools for one agent: each is a shared object made from the run's root,
 * and the tools that read or change file contents also get the run's state.
 */
#include "agent/tools/files/register.h"

#include <memory>

#include "agent/tools/files/edit.h"
#include "agent/tools/files/find_files.h"
#include "agent/tools/files/grep.h"
#include "agent/tools/files/list_dir.h"
#include "agent/tools/files/write.h"

namespace agent::tools::files {

ToolList make_files_tools(const FilesContext& context) {
  const std::string& root = context.root;
  // max_file_bytes reaches the read and write tools alone; the edit tool is built without a size
  // limit.
  return {std::make_shared<ReadTool>(root, context.state, context.max_file_bytes),
          std::make_shared<WriteTool>(root, context.state, context.max_file_bytes),
          std::make_shared<ScopedEditTool>(root, context.state),
          std::make_shared<ScopedGrepTool>(root),
          std::make_shared<ScopedFindFilesTool>(root),
          std::make_shared<ScopedListDirTool>(root)};
}

}  // namespace agent::tools::files
