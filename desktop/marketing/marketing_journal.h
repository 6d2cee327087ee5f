// The hub's edits as small crash-safe transactions: the journal (mutation-journal.json) records
// the new content with the old and new hashes and revisions before the main file is replaced,
// then each step (main file, revision) is written back before the next. Every later hub call
// recovers first, so a half-applied edit is finished exactly once, and a repeat of it after a
// crash (same intent) is recognised instead of applied again.
//
//   VUSK_TRY(commitMarketingMutation(store, lease, "toggle_plan", intent, "plan.md", true, old, updated));
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/marketing/marketing_store.h"
#include "internal/base/error.h"

namespace vusk::desktop {

struct MarketingMutationJournal {
  int64_t version = 1;
  std::string state = "idle";  // "idle" or "pending"
  std::string stage;           // "prepared", "main_published", "revision_published"
  std::string operationId, intentHash, kind, accountKey, targetName;
  bool originalExists = false;
  std::string originalHash, targetHash, targetContent;
  int64_t oldRevision = 0, newRevision = 0;
};

std::string marketingMutationDigest(std::string_view bytes);
// The digest of {"kind":…,"values":[…]} as the JSON writer writes it.
std::string marketingMutationIntentHash(std::string_view kind, const std::vector<std::string>& values);
std::string marketingMutationOperationID(const MarketingMutationJournal& journal);
Status validateMarketingMutationJournal(const MarketingMutationJournal& journal);

// (journal, pending); a missing file is an idle journal.
Result<std::pair<MarketingMutationJournal, bool>> readMarketingMutationJournal(const MarketingStore& store);
Status writeMarketingMutationJournal(const MarketingStore& store, const MarketingMutationJournal& journal);

// `lease` is the sign-in's case-folder lock, held shared for the whole transaction.
Status commitMarketingMutation(const MarketingStore& store, std::shared_mutex& lease, std::string_view kind,
                               std::string_view intent_hash, std::string_view target, bool original_exists,
                               std::string_view original, std::string_view updated);
// True when a pending transaction of exactly `intent_hash` was finished now.
Result<bool> recoverMarketingMutation(const MarketingStore& store, std::shared_mutex& lease, std::string_view intent_hash);

// Tests: called after each journal stage is written ("prepared", "main_published", …).
void setMarketingJournalStageHookForTesting(std::function<void(std::string_view stage)> hook);

}  // namespace vusk::desktop
