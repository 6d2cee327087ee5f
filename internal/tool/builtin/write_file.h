// The write_file tool: replaces or creates a whole file with the model's content, keeping the
// encoding an existing file was found in, through the write confinement and the
// read-before-write guard. Its preview is the change the call would make.
#pragma once

#include <string>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// `roots` are real write roots (realRoots); relative paths resolve against `workDir`.
tool::ToolPtr MakeWriteFile(std::vector<std::string> roots, std::string workDir);
// The catalogue instance: no roots, so it writes nothing.
tool::ToolPtr NewWriteFile();
tool::ToolPtr BindWriteFile(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
