// The conversations the hub opens: each session kind ("positioning", "plan", …) gets a global
// topic of the signed-in lawyer, remembered per account in session-topics.json so that "reuse"
// reopens it. A launch is a crash-safe transaction in launch-session-journal.json: an intent
// moves through the phases intent → topic → mapping → revision, each saved before the next, and
// ends as a receipt under the caller's operation id, so the same launch asked again (after a
// failure, a crash, a double click) opens the same topic instead of another one.
//
// Receipts are kept for the newest launches only: at the cap the oldest is dropped, so launches
// never stop; a repeat of a dropped operation id launches anew.
//
//   MarketingLaunches launches({.tabs = app.tabs(), .topics = app.topics()});
//   json::Value tab = VUSK_TRY(launches.launch(store, "plan", true, op));   // the tab's TabMeta
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/marketing/marketing_store.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/topics/topics.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr size_t kMarketingSessionTopicsLimit = size_t{256} << 10;
inline constexpr size_t kMarketingLaunchJournalLimit = size_t{2} << 20;
inline constexpr size_t kMarketingLaunchReceiptCap = 2048;
inline constexpr size_t kMarketingSessionKindsMax = 64;
inline constexpr std::string_view kMarketingSessionTopicsFile = "session-topics.json";
inline constexpr std::string_view kMarketingLaunchJournalFile = "launch-session-journal.json";

using MarketingSessionTopics = std::map<std::string, std::string>;  // kind → global topic id

struct MarketingLaunchIntent {
  std::string phase, accountKey, operationId, kind;
  bool reuse = false;
  std::string topicId, topicTitle;
  int64_t topicCreatedAt = 0;
  bool topicPreexisting = false, originalMappingExists = false;
  MarketingSessionTopics originalMapping;
  std::string originalMappingHash;
  MarketingSessionTopics targetMapping;
  std::string targetMappingHash;
  int64_t oldRevision = 0, newRevision = 0;
  std::string intentHash;
};

struct MarketingLaunchReceipt {
  std::string accountKey, operationId, kind;
  bool reuse = false;
  std::string topicId, topicTitle, intentHash;
  int64_t revision = 0, completedAt = 0;
  std::string receiptHash;
};

struct MarketingLaunchJournal {
  std::optional<MarketingLaunchIntent> active;
  std::vector<MarketingLaunchReceipt> receipts;  // oldest first
};

bool validMarketingSessionKind(std::string_view kind);
bool validMarketingLaunchOperationID(std::string_view id);
// "marketing-launch-" and 32 hex digits of 16 random bytes.
Result<std::string> newMarketingLaunchOperationID();
// The title a new topic of the kind gets.
std::string marketingSessionKindTitle(std::string_view kind);

Result<MarketingSessionTopics> decodeMarketingSessionTopics(std::string_view bytes);
// Indented (two spaces, keys in byte order, no final line feed); a mapping its own decoder
// would refuse fails with the decoder's message.
Result<std::string> encodeMarketingSessionTopics(const MarketingSessionTopics& topics);
Result<std::string> marketingSessionTopicsHash(const MarketingSessionTopics& topics);

std::string marketingLaunchIntentHash(const MarketingLaunchIntent& intent);
std::string marketingLaunchReceiptHash(const MarketingLaunchReceipt& receipt);
Status validateMarketingLaunchIntent(const MarketingLaunchIntent& intent);
Status validateMarketingLaunchJournal(const MarketingLaunchJournal& journal);
Result<MarketingLaunchJournal> loadMarketingLaunchJournal(const MarketingStore& store);
Status saveMarketingLaunchJournal(const MarketingStore& store, const MarketingLaunchJournal& journal);

// Tests: how many receipts are kept (0 restores the cap of 2048).
void setMarketingLaunchReceiptCapForTesting(size_t cap);
// Tests: called after each launch phase is saved ("intent", "topic", "mapping", "revision").
void setMarketingLaunchPhaseHookForTesting(std::function<void(std::string_view phase)> hook);

// The App side of launches: the topic registry and the tabs.
class MarketingLaunches {
 public:
  struct Deps {
    TabRegistry& tabs;
    Topics& topics;
  };
  explicit MarketingLaunches(Deps deps) : deps_(deps) {}

  // The caller holds the hub's launch and hub mutexes and has recovered unfinished edits; the
  // sign-in change lock is taken here. The opened tab's TabMeta.
  Result<json::Value> launch(const MarketingStore& store, std::string_view kind, bool reuse,
                             std::string_view operation_id);
  // Finishes an unfinished launch holding the sign-in change lock shared.
  Status recover(const MarketingStore& store);

 private:
  // The receipt when an active launch was completed now.
  Result<std::optional<MarketingLaunchReceipt>> recoverUnderLease(const MarketingStore& store);
  Status validatePreexistingTopic(const MarketingStore& store, const MarketingLaunchIntent& intent);
  Result<bool> retireOrphanedReceipt(const MarketingStore& store, const MarketingLaunchReceipt& receipt);
  // The account's live global topic, as the registry's access check gives it.
  bool accountTopic(const MarketingStore& store, const std::string& topic) const;
  Result<json::Value> openTab(const MarketingStore& store, const std::string& topic);

  Deps deps_;
};

}  // namespace vusk::desktop
