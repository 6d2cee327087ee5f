// The code_index tool: a quick outline of source files and candidate definitions of a symbol by
// name, without language servers. Go files are read with the Go parser (goparse.h); Python,
// JavaScript/TypeScript, Java/Kotlin/C#, Rust and C/C++ line by line with fixed patterns.
// Nothing is kept between calls: every call walks, parses and formats afresh.
//
// Invariant: read-only; at most 2000 files of at most 1 MiB each are read per call.
#pragma once

#include <string>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// Relative paths resolve against `workDir` and are shown relative to it.
tool::ToolPtr NewCodeIndex(std::string workDir = {});
tool::ToolPtr BindCodeIndex(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
