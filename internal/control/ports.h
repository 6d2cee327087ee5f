// What the controller takes from the assembly as functions: the reference resolver and the
// management commands. An absent function turns its feature off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/tool.h"

namespace vusk::control {

// (context block, messages about references that failed or were skipped). `scoped` limits the
// resolution to tool-server resources and paths inside the workspace.
using RefResolver = std::function<std::pair<std::string, std::vector<std::string>>(
    const Context& ctx, const std::string& line, bool scoped)>;

// Handles a management command line (/mcp, /model, /skills, …); false when the line is none.
using ManagementHandler = std::function<bool(const std::string& line)>;

}  // namespace vusk::control
