// The glob tool: file names by shell pattern, with a recursive "**" form that walks the tree
// below the pattern's head (never into vendor or protected folders; hidden folders are entered
// and ignore files are not consulted). Read-only and not confined to the workspace.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/builtin/ignore.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

inline constexpr size_t globMaxResults = 1000;

// The tool resolving patterns against `workDir` (the process's directory when empty).
tool::ToolPtr NewGlob(std::string workDir = {});
tool::ToolPtr BindGlob(const Workspace& ws, const std::vector<std::string>& roots);

// What a walk leaves out, folder or file (tool::Gate::Hides); empty: nothing.
using KeptOut = std::function<bool(const std::string& path)>;
// The gate's KeptOut for a call (empty without a gate).
KeptOut KeptOutOf(const tool::CallContext& call);

// The answer of the recursive form for a pattern holding "**".
Result<std::string> globRecursive(const Context& ctx, std::string_view pattern,
                                  const WalkEnv& env = ProcessWalkEnv(), const KeptOut& kept_out = {});
// True when `suffix` matches `rel` or a tail of it that starts at an element boundary.
bool matchGlobSuffix(std::string_view rel, std::string_view suffix);

}  // namespace vusk::builtin
