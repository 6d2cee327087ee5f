// The built-in tools of this program and how a workspace binds them. Each tool contributes one
// entry: a constructor of its unconfigured catalogue instance and, for tools that depend on the
// workspace, a binder. A new built-in tool adds its entry to the table in catalog.cpp.
#pragma once

#include <string_view>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// Builds the workspace-bound instance of a tool; `roots` are the real write roots shared by all
// writers of the tool set.
using BindFunc = tool::ToolPtr (*)(const Workspace& ws, const std::vector<std::string>& roots);

struct CatalogEntry {
  std::string_view name;
  tool::ToolPtr (*make_default)();
  BindFunc bind;  // null: the catalogue instance serves every workspace
  bool writer;    // confined to the write roots
};

// The entries of the tools built into this program, by name.
const std::vector<CatalogEntry>& CatalogEntries();

// Puts every built-in tool into the process-wide catalogue. Idempotent; programs call it first
// thing in main, and Workspace::Tools calls it too.
void RegisterBuiltins();

}  // namespace vusk::builtin
