// The delete_range tool: removes a block of whole lines named by the exact text of its first and
// last line. Only the bytes of the deleted lines are cut out; every other byte of the file, line
// ends and encoding included, stays as it was. Preview and run compute the same change.
#pragma once

#include <string>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// `roots` are real write roots (realRoots); relative paths resolve against `workDir`.
tool::ToolPtr MakeDeleteRange(std::vector<std::string> roots, std::string workDir);
// The catalogue instance: no roots, so it writes nothing.
tool::ToolPtr NewDeleteRange();
tool::ToolPtr BindDeleteRange(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
