// The ls tool: one directory's entries (directories with a trailing slash, files with their byte
// size), or with `recursive` a whole tree depth-first, leaving out version-control, editor and
// dependency folders and entries nested more than 50 levels deep. Read-only.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/tool/builtin/glob.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// Deepest relative path the recursive listing shows, counted in "/" separators.
inline constexpr size_t listMaxDepth = 50;

tool::ToolPtr NewListDir(std::string workDir = {});
tool::ToolPtr BindListDir(const Workspace& ws, const std::vector<std::string>& roots);

// The recursive listing of `root`, without what `kept_out` names (glob.h) and what lies beneath it.
Result<std::string> listRecursive(const std::string& root, const KeptOut& kept_out = {});

}  // namespace vusk::builtin
