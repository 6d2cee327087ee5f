// The delete_symbol tool: removes one named top-level Go declaration (function, method, type,
// interface, constant or variable) together with its doc comment, found by parsing the file
// rather than by matching text. The declaration's whole lines go and nothing else: every other
// byte of the file stays as it was. Other languages are pointed to delete_range.
//
// Invariant: a file that does not parse, an ambiguous name and a name that shares its spec with
// others are refused, and a refused call leaves the file untouched.
#pragma once

#include <string>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// `roots` are real write roots (realRoots); relative paths resolve against `workDir`.
tool::ToolPtr NewDeleteSymbol(std::vector<std::string> roots = {}, std::string workDir = {});
tool::ToolPtr BindDeleteSymbol(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
