// Adjustments for the outside tool servers the system knows by name, and the process-wide cap
// on running code-graph servers (each holds many file descriptors).
//
// The code-graph server ("codegraph") gets its read-only tool names, low priority, the workspace
// as folder and a short daemon idle time-out; the code-index server ("codebase-memory-mcp",
// recognised by name, command or argument) gets the workspace as folder and low priority.
//
//   spec = plugin::ApplyKnownOverrides(spec, workspace_root);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/plugin/client.h"

namespace vusk::plugin {

inline constexpr int kMaxCodeGraphInstances = 4;

// A copy of `spec` with the known server's adjustments; other specs come back unchanged.
Spec ApplyKnownOverrides(const Spec& spec, std::string_view workspace_root);

// The trimmed name is "codegraph", ignoring case.
bool IsCodeGraphSpecName(std::string_view name);
bool IsCodebaseMemorySpec(const Spec& spec);

// Takes one of the kMaxCodeGraphInstances slots; the returned function gives it back (only its
// first call counts).
Result<std::function<void()>> AcquireCodeGraphSlot();

}  // namespace vusk::plugin
