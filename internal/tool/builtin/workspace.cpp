/*
 * Builds a workspace's tool list: the write roots are resolved once, catalogue entries with a
 * binder produce instances from them, and those instances take the place of same-named built-ins
 * while that list is walked in its own order.
 */
#include "internal/tool/builtin/workspace.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/fileutil/path.h"
#include "internal/tool/builtin/catalog.h"
#include "internal/tool/builtin/confine.h"

namespace vusk::builtin {

std::string resolveIn(std::string_view workDir, std::string_view p) {
  // Cleaned in every case: the confinement checks the cleaned path, so the readers must open
  // that same path ("ws/link/../f" would otherwise read beside the link's target).
  if (workDir.empty()) return p.empty() ? std::string() : fileutil::CleanPath(p);
  if (p.empty() || p == ".") return std::string(workDir);
  if (p.front() == '/') return fileutil::CleanPath(p);
  // Cleaning after the join lets `..` climb out: "/w" with "../x" gives "/x", so a writer must
  // still confine the result.
  return fileutil::CleanPath(std::string(workDir) + "/" + std::string(p));
}

std::vector<std::string> Workspace::writeRoots() const {
  std::vector<std::string> roots = WriteRoots;
  // Added before realRoots runs, so the default directory gets the same resolution as a configured
  // root.
  if (roots.empty() && !Dir.empty()) roots.push_back(Dir);
  return realRoots(roots);
}

std::vector<tool::ToolPtr> Workspace::Tools(const std::vector<std::string>& enabled) const {
  RegisterBuiltins();
  const std::vector<std::string> roots = writeRoots();
  std::map<std::string_view, tool::ToolPtr> bound;
  for (const CatalogEntry& entry : CatalogEntries()) {
    if (entry.bind != nullptr) bound[entry.name] = entry.bind(*this, roots);
  }
  // The set drops duplicates and request order.
  const std::set<std::string, std::less<>> wanted(enabled.begin(), enabled.end());
  std::vector<tool::ToolPtr> out;
  for (tool::ToolPtr& t : tool::Builtins()) {
    std::string name = t->Name();
    if (!wanted.empty() && wanted.count(name) == 0) continue;
    auto it = bound.find(name);
    out.push_back(it != bound.end() ? it->second : std::move(t));
  }
  return out;
}

}  // namespace vusk::builtin
