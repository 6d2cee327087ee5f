// The ordered set of one session's tools. The assembly fills it; the tool-server manager adds a
// server's tools, removes exactly the names its host recorded for that server and suspends a
// server by name prefix ("mcp__<server>__"); the agent loop takes
// the schemas it sends and the tools it runs from it.
//
// Invariant: `Names` keeps the order of first insertion while `Schemas` is sorted by name, so the
// tool list sent to the model is byte-identical from request to request. Schemas are
// canonicalised once, when a tool is added. Tool methods Name/Description/Schema run under the
// registry's lock and must not call back into it; Execute never runs under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"
#include "internal/tool/tool.h"

namespace vusk::tool {

class Registry {
 public:
  Registry() = default;

  // Adds or replaces a tool under its Name(); a replaced tool keeps its place. A name under a
  // suspended prefix is ignored without a report.
  void Add(ToolPtr tool);
  // The tool of `name`, or null.
  ToolPtr Get(std::string_view name) const;
  size_t Len() const;
  // Tool names in order of first insertion.
  std::vector<std::string> Names() const;
  // The schemas for a model request, sorted by tool name.
  std::vector<provider::ToolSchema> Schemas() const;
  // The same list, shared: while no tool is added or removed and every tool's name and
  // description read as when it was made (a description may change), the same list comes back,
  // so a caller that keeps it can tell an unchanged tool set by the pointer.
  std::shared_ptr<const std::vector<provider::ToolSchema>> SchemaList() const;
  // Removes exactly the tools of `names` (names not held are skipped); returns how many went.
  int RemoveNames(const std::vector<std::string>& names);
  // Records `prefix` as suspended, then removes every tool whose name starts with it.
  int SuspendPrefix(std::string_view prefix);
  // Forgets the suspension of exactly `prefix`; removed tools are not restored.
  void ResumePrefix(std::string_view prefix);

 private:
  template <class Pred>
  int RemoveLocked(Pred doomed);
  // Drops the kept list; called under mu_ held uniquely.
  void ForgetList();

  mutable std::shared_mutex mu_;  // guards every field below
  std::map<std::string, ToolPtr, std::less<>> tools_;
  std::vector<std::string> order_;
  std::map<std::string, std::string, std::less<>> canon_;
  std::set<std::string, std::less<>> suspended_;

  // The last list SchemaList made and the tool of each entry; cleared when the set changes.
  mutable std::mutex list_mu_;  // guards the two below; taken under mu_
  mutable std::shared_ptr<const std::vector<provider::ToolSchema>> list_;
  mutable std::vector<ToolPtr> list_tools_;
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace vusk::tool
