/*
 * Puts the collector and the spill folder into a tool's call context, and gathers deliverables in
 * one list guarded by a mutex.
 */
#include "internal/artifact/artifact.h"

#include "internal/base/strings.h"

namespace vusk::artifact {

void Collector::Record(Deliverable item) {
  item.Path = std::string(TrimSpace(item.Path));
  if (item.Path.empty()) return;
  // The path is trimmed before this, so " a.docx " and "a.docx" meet as one key in seen_.
  std::lock_guard lock(mu_);
  if (!seen_.insert(item.Path).second) return;
  items_.push_back(std::move(item));
}

std::vector<Deliverable> Collector::List() const {
  std::lock_guard lock(mu_);
  return items_;
}

tool::CallContext WithCollector(tool::CallContext ctx, std::shared_ptr<Collector> collector) {
  if (collector) ctx.deliverables = std::move(collector);
  return ctx;
}

void RecordDeliverable(const tool::CallContext& ctx, Deliverable item) {
  if (ctx.deliverables) ctx.deliverables->Record(std::move(item));
}

tool::CallContext WithSpillDir(tool::CallContext ctx, std::string_view dir) {
  std::string_view trimmed = TrimSpace(dir);
  if (!trimmed.empty()) ctx.spill_dir = std::string(trimmed);
  return ctx;
}

}  // namespace vusk::artifact
