// The text-replacement tools: edit_file replaces one exact, unique piece of a file's text;
// multi_edit applies an ordered list of such replacements in memory and writes once. Both keep
// the file's encoding and, for a CRLF file, write an edit sent with plain line feeds with CRLF.
// Preview and run share one computation, so whatever a call will write has a preview.
#pragma once

#include <string>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// `roots` are real write roots (realRoots); relative paths resolve against `workDir`.
tool::ToolPtr MakeEditFile(std::vector<std::string> roots, std::string workDir);
tool::ToolPtr MakeMultiEdit(std::vector<std::string> roots, std::string workDir);
// The catalogue instances: no roots, so they write nothing.
tool::ToolPtr NewEditFile();
tool::ToolPtr NewMultiEdit();
tool::ToolPtr BindEditFile(const Workspace& ws, const std::vector<std::string>& roots);
tool::ToolPtr BindMultiEdit(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
