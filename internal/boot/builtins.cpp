/*
 * Fills a session's tool registry by one of two routes. With a workspace directory, the workspace
 * object supplies the tools and nothing else runs. Without one, catalogue instances go in first,
 * and a second pass then swaps the settings-dependent ones for bound instances; that pass has to
 * come last, because it only touches names it finds in the registry.
 */
#include "internal/boot/builtins.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tool/builtin/catalog.h"
#include "internal/tool/builtin/confine.h"

namespace vusk::boot {
namespace {

// Replaces, in place, the registered tools that depend on the session's settings even without
// a workspace directory.
void RebindRegistered(tool::Registry& reg, const builtin::Workspace& ws) {
  // Candidates are gathered without looking at the enabled list; the last loop does the filtering.
  std::vector<tool::ToolPtr> rebound = builtin::ConfineWriters(ws.WriteRoots);
  const std::vector<std::string> roots = builtin::realRoots(ws.WriteRoots);
  for (const builtin::CatalogEntry& entry : builtin::CatalogEntries()) {
    if (entry.bind == nullptr) continue;
    if (entry.name == "bash" || entry.name == "grep" || entry.name == "web_fetch") {
      rebound.push_back(entry.bind(ws, roots));
    }
  }
  for (tool::ToolPtr& t : rebound) {
    // With `bash` and `ls` registered, the `grep` and `web_fetch` candidates find no entry and are
    // dropped.
    if (reg.Get(t->Name()) != nullptr) reg.Add(std::move(t));
  }
}

}  // namespace

void AddBuiltins(tool::Registry& reg, const std::vector<std::string>& enabled,
                 const builtin::Workspace& ws, std::ostream& warn) {
  builtin::RegisterBuiltins();
  if (!ws.Dir.empty()) {
    for (tool::ToolPtr& t : ws.Tools(enabled)) reg.Add(std::move(t));
    return;
  }
  if (enabled.empty()) {
    for (tool::ToolPtr& t : tool::Builtins()) reg.Add(std::move(t));
  } else {
    for (const std::string& name : enabled) {
      tool::ToolPtr t = tool::LookupBuiltin(name);
      if (t == nullptr) {
        warn << "warning: unknown built-in tool " << Quote(name) << "\n";
        continue;
      }
      reg.Add(std::move(t));
    }
  }
  builtin::Workspace no_dir = ws;
  no_dir.Dir.clear();
  RebindRegistered(reg, no_dir);
}

bool BuiltinToolEnabled(const std::vector<std::string>& enabled, std::string_view name) {
  if (enabled.empty()) return true;
  const std::string_view want = TrimSpace(name);
  for (const std::string& e : enabled) {
    // The comparison is case-sensitive: " web_fetch " enables web_fetch, "Web_Fetch" does not.
    if (TrimSpace(e) == want) return true;
  }
  return false;
}

bool AutoShellPrefer(std::string_view prefer) {
  const std::string p = ToLower(TrimSpace(prefer));
  return p.empty() || p == "auto";
}

}  // namespace vusk::boot
