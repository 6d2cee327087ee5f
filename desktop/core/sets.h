// The fixed name sets, tables, client settings and slot pools that the desktop features share.
// Tables never change after start; a slot pool is its own synchronisation.
//
//   if (desktop::kHiddenEntryNames.contains(name)) continue;
//   auto slot = VUSK_TRY(desktop::CaseSearchSlots().Take(ctx));   // given back when `slot` ends
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::desktop {

// Entries a workspace listing never shows, at any depth, file or folder (exact, case-sensitive).
extern const std::set<std::string, std::less<>> kHiddenEntryNames;
// Folders (never files) hidden by their path relative to the workspace root, "/"-separated.
extern const std::set<std::string, std::less<>> kHiddenDirPaths;
extern const std::set<std::string, std::less<>> kOrgRoleSet;
extern const std::set<std::string, std::less<>> kOrgWorkloadStatusSet;
extern const std::set<std::string, std::less<>> kOrgInvitationStatusSet;
// A model endpoint address -> whether it is the product's own model gateway.
extern const std::map<std::string, bool, std::less<>> kOfficialProviderEndpoints;
// The folders of a new case folder, in order of creation.
extern const std::vector<std::string> kStandardCaseFolders;

// One rule of the privacy scan of case materials, tried in table order; where findings overlap
// the higher priority wins.
struct RedactionRule {
  std::string_view kind;
  const RE2* pattern;
  int group;  // 0: the whole match; 1: the first group
  double confidence;
  bool needs_review;
  bool selected;
  bool (*check)(std::string_view value);  // extra check of the value, or nullptr
  int priority;
};
const std::vector<RedactionRule>& RedactionRules();
// Four dot-separated parts of 1 to 3 digits, each below 256.
bool ValidCaseRedactionIP(std::string_view value);

// Dates of legal schedules are read in China's zone, a fixed 8 hours east of UTC.
inline constexpr std::string_view kChinaTimeZoneName = "Asia/Shanghai";
inline constexpr int kChinaTimeZoneOffsetSeconds = 8 * 3600;

// Transport settings of the clients to the tab children and the speech relay. None uses a
// proxy, and the two loopback clients never follow a redirect.
netclient::TransportOptions LoopbackClientOptions();
netclient::TransportOptions LoopbackProbeClientOptions();
netclient::TransportOptions RelayTransportOptions();

// N slots; a holder gives its slot back when the Slot goes away.
class SlotPool {
 public:
  class Slot {
   public:
    Slot() = default;
    explicit Slot(SlotPool* pool) : pool_(pool) {}
    Slot(Slot&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      std::swap(pool_, o.pool_);
      return *this;
    }
    ~Slot() {
      if (pool_) pool_->Give();
    }

   private:
    SlotPool* pool_ = nullptr;
  };

  explicit SlotPool(int slots) : free_(slots) {}
  // Waits for a slot; fails with the context's error when it ends first.
  Result<Slot> Take(const Context& ctx);
  // A slot without waiting, or `busy_text` as the error when none is free.
  Result<Slot> TryTake(std::string_view busy_text);
  int Free() const;

 private:
  void Give();
  mutable std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

// A set of names claimed by work in progress in this process (import staging folders,
// governance operations): a second claim of a held name is refused.
class ClaimSet {
 public:
  // False when the name is already claimed.
  bool TryClaim(const std::string& name);
  void Release(const std::string& name);
  bool Claimed(const std::string& name) const;

 private:
  mutable std::mutex mu_;  // guards names_
  std::set<std::string, std::less<>> names_;
};
ClaimSet& ImportStagingInUse();
ClaimSet& GovernanceOperationsInFlight();

// One lock per cleaned case-root path, made on first use and kept for the process.
std::mutex& RedactionGateLock(const std::string& case_root);

SlotPool& CaseSearchSlots();     // 2, waiting
SlotPool& LegalResearchSlots();  // 2, waiting
SlotPool& CitationVerifySlots(); // 2, waiting
SlotPool& TimedReadSlots();      // 16, never waiting
inline constexpr std::string_view kTooManyPendingReads = "too many pending file reads";

}  // namespace vusk::desktop
