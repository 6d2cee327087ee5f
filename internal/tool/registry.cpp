/*
 * Holds a session's tools in a map by name, beside their insertion order and canonical schemas,
 * and builds a name-sorted schema list that is kept for reuse. Adding or removing a tool takes mu_
 * uniquely and drops the kept list, while lookups take it shared. SchemaList then also takes
 * list_mu_, in that order, because it may rebuild the list while other shared readers run.
 * Suspended prefixes are consulted in Add alone.
 */
#include "internal/tool/registry.h"

#include <algorithm>
#include <mutex>

#include "internal/provider/schema.h"

namespace vusk::tool {
namespace {

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of the name, so a name shorter than the prefix just compares
  // unequal, while an empty prefix matches every name.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

void Registry::ForgetList() {
  std::lock_guard lock(list_mu_);
  list_.reset();
  list_tools_.clear();
}

void Registry::Add(ToolPtr tool) {
  if (!tool) return;
  std::unique_lock lock(mu_);
  std::string name = tool->Name();
  for (const std::string& p : suspended_) {
    if (HasPrefix(name, p)) return;
  }
  // A new name joins the end of the order; a replacement overwrites the two map entries and leaves
  // the name at its old position.
  if (tools_.find(name) == tools_.end()) order_.push_back(name);
  canon_[name] = provider::CanonicalizeSchema(tool->Schema());
  tools_[name] = std::move(tool);
  ForgetList();
}

ToolPtr Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

size_t Registry::Len() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

std::vector<provider::ToolSchema> Registry::Schemas() const { return *SchemaList(); }

std::shared_ptr<const std::vector<provider::ToolSchema>> Registry::SchemaList() const {
  std::shared_lock lock(mu_);
  std::lock_guard list_lock(list_mu_);
  // Descriptions are read again on each call because they may change without an Add. Schemas need
  // no comparison: they come from canon_, and a change there also drops this list.
  if (list_) {
    bool same = true;
    for (size_t i = 0; same && i < list_tools_.size(); ++i) {
      const provider::ToolSchema& kept = (*list_)[i];
      same = list_tools_[i]->Name() == kept.Name && list_tools_[i]->Description() == kept.Description;
    }
    if (same) return list_;
  }
  std::vector<std::string> names = order_;
  std::sort(names.begin(), names.end());
  auto out = std::make_shared<std::vector<provider::ToolSchema>>();
  out->reserve(names.size());
  list_tools_.clear();
  for (const std::string& name : names) {
    auto it = tools_.find(name);
    if (it == tools_.end()) continue;
    auto canon = canon_.find(name);
    out->push_back(provider::ToolSchema{it->second->Name(), it->second->Description(),
                                        canon == canon_.end() ? std::string() : canon->second});
    list_tools_.push_back(it->second);
  }
  list_ = std::move(out);
  return list_;
}

// The caller must hold mu_ uniquely. The predicate sees a name before it is moved into the kept
// list, and the survivors stay in their relative order.
template <class Pred>
int Registry::RemoveLocked(Pred doomed) {
  int removed = 0;
  std::vector<std::string> kept;
  kept.reserve(order_.size());
  for (std::string& name : order_) {
    if (doomed(name)) {
      tools_.erase(name);
      canon_.erase(name);
      ++removed;
    } else {
      kept.push_back(std::move(name));
    }
  }
  order_ = std::move(kept);
  if (removed > 0) ForgetList();
  return removed;
}

int Registry::RemoveNames(const std::vector<std::string>& names) {
  const std::set<std::string_view> doomed(names.begin(), names.end());
  std::unique_lock lock(mu_);
  return RemoveLocked([&](const std::string& name) { return doomed.count(name) > 0; });
}

int Registry::SuspendPrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  suspended_.emplace(prefix);
  return RemoveLocked([&](const std::string& name) { return HasPrefix(name, prefix); });
}

void Registry::ResumePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  auto it = suspended_.find(prefix);
  if (it != suspended_.end()) suspended_.erase(it);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace vusk::tool
