// The notebook_edit tool: replaces the source of one cell of a Jupyter notebook, inserts a new
// cell or deletes one, and writes the notebook back as valid JSON through the guarded, confined
// write path. Everything the edit does not touch is carried through as read (see
// notebook_edit_json.h for the one layout every written notebook gets).
//
// Invariant: a refused call leaves the file unchanged; preview and run compute the same bytes.
#pragma once

#include <string>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// `roots` are real write roots (realRoots); relative paths resolve against `workDir`.
tool::ToolPtr NewNotebookEdit(std::vector<std::string> roots = {}, std::string workDir = {});
tool::ToolPtr BindNotebookEdit(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
