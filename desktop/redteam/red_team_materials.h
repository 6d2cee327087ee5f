// The red team's case access fence and the building of a frozen material bundle.
//
// A red-team operation acts only on the case open in the active workspace tab, for the signed-in
// owner of that case, and only while none of this changed since it began. `Capture` takes that
// authority as a lease, `Revalidate` repeats the check before results are returned, and
// `WithFence` holds the tab registry's read lock and the red-team lock around the one durable
// write, so no tab switch, sign-in change or folder change can come between the last check and
// the write. A tab switch, sign-in change or shutdown raises the active generation (under the
// same locks), which kills every lease taken before.
//
//   auto lease = VUSK_TRY(state.Capture(root));
//   auto bundle = VUSK_TRY(BuildRedTeamMaterialBundle(session, lease.Access));
//   VUSK_TRY(state.WithFence(lease, [&] { return store.ApplyIfRevision(rev, muts).status(); }));
//
// Lock order: the tab registry's `mu`, then the red-team lock `Mu()`, then a store's file lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/domainstore/domainstore.h"
#include "internal/redteam/domain.h"

namespace vusk::desktop {

class TabRegistry;

inline constexpr int64_t kRedTeamSegmentWindow = 2200;
inline constexpr size_t kMaxRedTeamMaterials = 500;
inline constexpr int64_t kMaxRedTeamMaterialFileBytes = 8 << 20;
inline constexpr int64_t kMaxRedTeamMaterialTextBytes = 1 << 20;

struct redTeamAccessLease {
  ownedProjectAccess Access;
  std::string ActiveTabID;
  uint64_t ActiveGeneration = 0;
};

// The red team's in-memory state on the application object, all guarded by one lock.
class RedTeamState {
 public:
  // Called while the tab registry may hold its lock for writing: takes only the red-team lock.
  using Invalidated = std::function<void(std::string_view reason)>;

  RedTeamState(const AuthSession& session, TabRegistry& tabs);

  Result<redTeamAccessLease> Capture(std::string_view workspace_root) const;
  Status Revalidate(const redTeamAccessLease& lease) const;
  Status WithFence(const redTeamAccessLease& lease, const std::function<Status()>& write) const;

  // A tab switch, sign-in change or sign-out ("active_tab_changed", "auth_changed",
  // "auth_cleared") or shutdown ("normal_shutdown"): raises the generation and tells the
  // registered listeners (pending disclosures and jobs end there).
  void InvalidateActiveTab(std::string_view reason);
  void ShutdownRuns() { InvalidateActiveTab("normal_shutdown"); }
  void OnInvalidated(Invalidated listener);

  // The process nonce (kind `process`), made once from the cryptographic source; empty when the
  // source failed, and then every operation that needs it fails.
  const std::string& ProcessNonce() const { return process_nonce_; }
  uint64_t ActiveGeneration() const;
  uint64_t ActiveGenerationLocked() const { return active_generation_; }  // under Mu()
  std::mutex& Mu() const { return mu_; }

 private:
  Status CheckActiveTabLocked(const redTeamAccessLease& lease, const std::string& key) const;

  const AuthSession& session_;
  TabRegistry& tabs_;
  std::string process_nonce_;
  mutable std::mutex mu_;
  uint64_t active_generation_ = 1;  // guarded by mu_
  std::vector<Invalidated> listeners_;  // guarded by mu_
};

// `newRedTeamOpaqueID`: kind, "-" and 32 hex digits from the cryptographic source; fails when
// the source does (no time-derived fallback: identifiers and the nonce must not be guessable).
Result<std::string> NewRedTeamOpaqueID(std::string_view kind);

// One redacted copy of a parsed material and its audit, as the redaction workflow publishes
// them in 案件材料/脱敏副本.
struct RedTeamAuditedCopy {
  std::string SourceDocument;  // the parsed file's name in 解析结果
  std::string OutputFile;      // the copy's name in 脱敏副本
  std::string SourceSHA256;
  std::string OutputSHA256;
  int64_t DetectedCount = 0;
  int64_t AppliedCount = 0;
  int64_t UnselectedCount = 0;  // the audit's unselected findings
  std::string Text;             // the copy's text
};
struct RedTeamAuditedCopies {
  std::vector<RedTeamAuditedCopy> Copies;  // in parsed-file name order
  std::vector<std::pair<int64_t, std::string>> Exclusions;  // ordinal in listing order, reason code
};

// The audited redacted copies that match the current parsed texts, as the redacted writing
// materials read them (document_writing_materials.h): for every parsed Markdown file the newest
// valid report of its present text and its checked copy, 1 MiB of copy text in all. The switch
// is not read here: the caller decided that redaction is on. Its failures are sentences for the
// lawyer.
Result<RedTeamAuditedCopies> ReadRedTeamAuditedCopies(const pinnedCaseMaterialRoot& pinned);

// The redacted sources of the copies, numbered against `history` (RedTeamSourceNumbers) and cut
// into segments, and their exclusions, appended to `bundle` (not yet built).
Status AddAuditedSources(const RedTeamAuditedCopies& copies,
                         const std::vector<redteam::FrozenMaterialBundle>& history,
                         redteam::FrozenMaterialBundle& bundle);

// The material's name as the case's materials list shows it (the imported file's name), read back
// from the source's private locator: a parsed text "<name>.md", a redacted copy
// "<name>.redacted[-N].md". The provider name ("材料-001") when the locator is neither.
std::string RedTeamMaterialName(const redteam::FrozenMaterialSource& source);

// The numbers (M001, 材料-001 …) of a new bundle's materials, given in listing order, against the
// case's stored bundles (`history`, the current bundle first, then the newest first). A material
// keeps the number it has in the first bundle of the history that holds it (the same material
// whether its parsed text or its redacted copy is frozen); a new one takes the next number above
// every number the case's bundles ever gave. So numbers follow the order in which materials were
// first frozen (name order among those first frozen together), a card's "材料-001" names the same
// material in every later bundle, and a removed material's number goes to no other.
std::vector<size_t> RedTeamSourceNumbers(const std::vector<redteam::FrozenMaterialBundle>& history,
                                         const std::vector<redteam::FrozenMaterialSource>& sources);

// The frozen material bundle of the case's present materials (redacted copies when redaction is
// on or was never set, else the parsed texts; none of a material deleted from 原始材料), identified by its hash, its materials numbered
// against the case's stored bundles (RedTeamSourceNumbers), so that a rebuild of unchanged
// materials gives the current bundle again.
Result<redteam::FrozenMaterialBundle> BuildRedTeamMaterialBundle(const AuthSession& session,
                                                                 const ownedProjectAccess& access);

// The names of the materials the lawyer deleted from 原始材料 (the program imported them, their
// original is gone): no bundle holds them any more, nor their redacted copies.
Result<std::vector<std::string>> RedTeamMaterialsRemovedFromRaw(const ownedProjectAccess& access);

// The included materials' text as the opponent model reads it, segment after segment: what the
// lawyer is told of before it goes (what stays in clear).
std::string RedTeamBundleText(const redteam::FrozenMaterialBundle& bundle);

// The mutations that mark the runs and current cards made against another bundle `stale` (with
// reason `bundle_changed`, a `run_stale` receipt per run) when the case's current material or
// legal bundle becomes `material_sha256` / `legal_sha256` (empty: that bundle did not change).
std::vector<domainstore::Mutation> StaleRedTeamMutations(const domainstore::StoreSnapshot& snap,
                                                         std::string_view material_sha256,
                                                         std::string_view legal_sha256, SystemTime now);

// The lawyer's freezing of the case's material bundle in two steps: `Prepare` builds the bundle
// and holds it for ten minutes while the lawyer reads its summary; `Confirm` takes that very
// bundle (named by its hash), proves the case still gives the same one, and makes it the case's
// current material bundle. Held preparations live in memory only, one per case; a tab switch,
// sign-in change or shutdown drops them all.
//
//   auto prepared = VUSK_TRY(preparations.Prepare(root));      // bound "PrepareRedTeamMaterials"
//   auto view = VUSK_TRY(preparations.Confirm(request));       // bound "ConfirmRedTeamMaterials"
//   auto saved = VUSK_TRY(preparations.SaveLegalAuthorities(legal));
struct ConfirmRedTeamMaterialsRequest {
  std::string WorkspaceRoot;
  std::string PreparationID;
  std::string SHA256;
  bool ConfirmedUnredacted = false;
};
Result<ConfirmRedTeamMaterialsRequest> ConfirmMaterialsRequestFromJSON(const json::Value& value);

// The legal bundle is frozen in one step: the authorities the lawyer chose and verified.
struct SaveRedTeamLegalAuthoritiesRequest {
  std::string WorkspaceRoot;
  uint64_t ExpectedRevision = 0;  // the red-team store's revision the page last read
  std::vector<redteam::FrozenLegalAuthority> Authorities;
};
Result<SaveRedTeamLegalAuthoritiesRequest> SaveLegalRequestFromJSON(const json::Value& value);

inline constexpr auto kRedTeamPreparationLife = std::chrono::minutes(10);
inline constexpr size_t kMaxRedTeamLegalAuthorities = 100;

class RedTeamMaterialPreparations {
 public:
  // Told after a confirmed bundle was stored: (case id, new material hash, new legal hash or "").
  using BundleChanged = std::function<void(const std::string&, const std::string&, const std::string&)>;
  RedTeamMaterialPreparations(RedTeamState& state, const AuthSession& session, std::function<SystemTime()> clock,
                              BundleChanged changed);

  Result<json::Value> Prepare(std::string_view workspace_root);
  Result<json::Value> Confirm(const ConfirmRedTeamMaterialsRequest& request);
  // Freezes the authorities as the case's current legal bundle (bound "SaveRedTeamLegalAuthorities").
  Result<json::Value> SaveLegalAuthorities(const SaveRedTeamLegalAuthoritiesRequest& request);
  // Drops the case's held preparation (its red-team data was purged or expired).
  void DropCase(std::string_view case_id);
  bool Pending(const std::string& preparation_id) const;

 private:
  struct Held {
    redTeamAccessLease Lease;
    redteam::FrozenMaterialBundle Bundle;
    SystemTime ExpiresAt = kZeroTime;
  };
  SystemTime Now() const;

  RedTeamState& state_;
  const AuthSession& session_;
  std::function<SystemTime()> clock_;
  BundleChanged changed_;
  std::map<std::string, Held> held_;  // guarded by state_.Mu()
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

 public:
  ~RedTeamMaterialPreparations() { alive_->store(false); }
};

}  // namespace vusk::desktop
