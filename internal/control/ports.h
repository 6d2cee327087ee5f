// What the controller takes from the assembly as functions: the reference resolver, the image
// preparation, the random source of turn identifiers and the management commands. An absent
// resolver, preparer or source gets the controller's own; absent management turns it off.
#pragma once

#include <chrono>
#include <cstddef>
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

// (images, messages about images that were not attached) of the image references in a user's
// text, saved into the workspace's attachment store; `scoped` as for RefResolver.
using ImagePreparer = std::function<std::pair<std::vector<tool::UserImage>, std::vector<std::string>>(
    const Context& ctx, const std::string& raw, bool scoped)>;

// Fills `n` bytes with cryptographic randomness; false when the source fails.
using RandomSource = std::function<bool(unsigned char* out, size_t n)>;

// Handles a management command line (/mcp, /model, /skills, …); false when the line is none.
using ManagementHandler = std::function<bool(const std::string& line)>;

}  // namespace vusk::control
