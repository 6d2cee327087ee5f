// Pruning of stale tool results: the cheap first step against a full context window. Large tool
// results of the region compaction would fold get a one-line placeholder; every message, call
// and call id stays, and the results as they were go to an archive file.
#include <chrono>

#include "internal/agent/agent.h"

namespace vusk::agent {
namespace {

constexpr size_t kMinPruneBytes = 1024;

}  // namespace

std::pair<PruneStats, Status> Agent::PruneStaleToolResults() {
  PruneStats stats;
  auto session = GetSession();
  if (context_window_ <= 0 || !session) return {stats, Ok()};
  // A log that can no longer record the change must not let the conversation change.
  if (auto audit = session->AuditError()) return {stats, Error::Wrap("session audit unavailable", *audit)};
  // The list is read where it is; only the pruned list is built, without the texts it drops.
  const auto view = session->View();
  const std::vector<provider::Message>& current = *view;
  const CompactionPlan plan = PlanCompaction(current, 1);
  if (!plan.ok) return {stats, Ok()};
  std::vector<size_t> picked;
  for (auto i = static_cast<size_t>(plan.head); i < static_cast<size_t>(plan.start); ++i) {
    const provider::Message& m = current[i];
    if (m.Role != provider::kRoleTool || m.Content.size() < kMinPruneBytes) continue;
    if (m.Content.compare(0, kElidedToolResultPrefix.size(), kElidedToolResultPrefix) == 0) continue;
    if ((keep_policy_ & kKeepErrors) != 0 && IsErrorMessage(m)) continue;
    picked.push_back(i);
  }
  if (picked.empty()) return {stats, Ok()};
  if (!archive_dir_.empty()) {
    auto path = ArchiveMessagesAt(
        archive_dir_, picked.size(), [&](size_t k) -> const provider::Message& { return current[picked[k]]; },
        std::chrono::system_clock::now());
    if (!path.ok()) return {PruneStats{}, Error::Wrap("archive", std::move(path).error())};
    stats.Archive = std::move(*path);
  }
  std::vector<provider::Message> messages;
  messages.reserve(current.size());
  size_t next = 0;
  for (size_t i = 0; i < current.size(); ++i) {
    if (next == picked.size() || picked[next] != i) {
      messages.push_back(current[i]);
      continue;
    }
    ++next;
    const provider::Message& m = current[i];
    provider::Message pruned = m;
    std::string placeholder = ElidedToolResult(m.Name, m.Content.size());
    stats.SavedChars += static_cast<int64_t>(m.Content.size()) - static_cast<int64_t>(placeholder.size());
    pruned.Content = std::move(placeholder);
    messages.push_back(std::move(pruned));
  }
  stats.Results = static_cast<int64_t>(picked.size());
  if (auto st = session->Replace(std::move(messages)); !st.ok()) {
    return {stats, Error::Wrap("audit pruned transcript", std::move(st).error())};
  }
  json::Value record = {{"results", stats.Results}, {"saved_chars", stats.SavedChars}, {"archive", stats.Archive}};
  if (auto st = session->AppendAudit("session/pruned", record); !st.ok()) {
    return {stats, Error::Wrap("append prune audit", std::move(st).error())};
  }
  session->IncrementRewrite();
  return {stats, Ok()};
}

}  // namespace vusk::agent
