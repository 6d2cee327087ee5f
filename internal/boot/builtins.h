// Registering a session's built-in tools in its registry from the workspace binding and the
// configured `[tools] enabled` list, plus the two small switches the assembly asks about them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/registry.h"

namespace vusk::boot {

// Adds the built-ins named in `enabled` (all of them when empty) to `reg`.
//
// With a workspace directory (`ws.Dir`) the workspace binding decides: name order, exact names,
// bound instances where the tool depends on the workspace; unknown names are ignored.
// Without one, `enabled` is walked in its own order ("warning: unknown built-in tool %q" on
// `warn` for a name that is no built-in), or every built-in in name order when it is empty;
// then the file writers (confined to `ws.WriteRoots`), `bash`, `grep` and `web_fetch` bound to
// the settings replace the registered instances in place. Tools left out stay out.
void AddBuiltins(tool::Registry& reg, const std::vector<std::string>& enabled,
                 const builtin::Workspace& ws, std::ostream& warn);

// True when `enabled` is empty or one of its trimmed entries equals the trimmed name.
bool BuiltinToolEnabled(const std::vector<std::string>& enabled, std::string_view name);

// True when the `[tools.shell] prefer` value is empty or "auto" (trimmed, any case).
bool AutoShellPrefer(std::string_view prefer);

}  // namespace vusk::boot
