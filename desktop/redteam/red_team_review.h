// The lawyer's hold on a case's red-team data once runs exist: the workspace view (which first
// recovers runs whose durable lease expired and applies the 180-day retention), the purge, the
// review of attack cards, the preparation actions and their case tasks, and the report.
//
// Every operation follows one order: capture the case access, open the store and take one
// snapshot, check it whole, check what the operation needs, write once inside the access fence
// against the snapshot's revision, read back and re-validate. A run whose sources changed on
// disk or in the store is marked stale on the spot and nothing is decided on it.
//
//   auto review = std::make_shared<RedTeamReview>(RedTeamReviewDeps{...});
//   auto view = VUSK_TRY(review->Workspace(root));           // bound "GetRedTeamWorkspace"
//   auto next = VUSK_TRY(review->Review(request));           // bound "ReviewRedTeamCard"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/account/account.h"
#include "desktop/core/bridge.h"
#include "desktop/redteam/red_team_disclosure.h"
#include "desktop/redteam/red_team_job.h"
#include "desktop/redteam/red_team_materials.h"
#include "desktop/redteam/red_team_run.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::desktop {

inline constexpr auto kRedTeamRetention = std::chrono::hours(24 * 180);
inline constexpr int64_t kRedTeamRetentionDays = 180;

struct RedTeamReviewDeps {
  RedTeamState& state;
  RedTeamJobs& jobs;
  RedTeamDisclosures& disclosures;
  RedTeamMaterialPreparations& preparations;
  Account& account;
  std::function<SystemTime()> clock;  // unset: the system clock
};

// The mutations that recover the case's expired `lease`: the lease deleted, its run, when still
// open, `interrupted` / `lease_expired` with a `run_recovered` receipt.
Result<std::vector<domainstore::Mutation>> RedTeamLeaseRecovery(const domainstore::Store& store,
                                                                 const std::string& case_key, const RedTeamLease& lease,
                                                                 SystemTime now);

// Marks an expired lease's open run `interrupted` / `lease_expired` (receipt `run_recovered`)
// and deletes every expired lease; up to 4 rounds against concurrent writers.
Status RecoverExpiredRedTeamLeases(const domainstore::Store& store, SystemTime now);

// The run and its current cards become `stale` with `reason` (receipt `run_stale`); a run
// already ended otherwise, or a lost race after 4 rounds, leaves the store as it is.
void StaleRedTeamRunAndCards(const domainstore::Store& store, const std::string& run_id, const std::string& reason,
                             SystemTime now);

class RedTeamReview {
 public:
  explicit RedTeamReview(RedTeamReviewDeps deps);

  Result<json::Value> Workspace(std::string_view workspace_root);
  Result<json::Value> Purge(std::string_view workspace_root, uint64_t expected_revision);
  Result<json::Value> Review(const json::Value& request);
  Result<json::Value> CreateAction(const json::Value& request);
  Result<json::Value> ConvertAction(const json::Value& request);
  Result<json::Value> Report(std::string_view workspace_root, const std::string& run_id);

  SystemTime Now() const;

 private:
  Status ExpireIfDue(const redTeamAccessLease& access, const domainstore::Store& store, SystemTime now);
  void ClearVolatileCaseLocked(const redTeamAccessLease& access);
  // After the deletion, outside the fence: the held preparations take the red-team lock themselves.
  void ClearPreparations(const redTeamAccessLease& access);
  void AttachControlStatus(const redTeamAccessLease& access, json::Value& view);
  Status EnsureRunFresh(const redTeamAccessLease& access, const domainstore::Store& store, const redteam::Run& run);
  Result<json::Value> ReadBack(const redTeamAccessLease& access, const domainstore::Store& store);

  RedTeamReviewDeps deps_;
};

void RegisterRedTeamReviewMethods(BoundMethods& methods, std::shared_ptr<RedTeamReview> review);

}  // namespace vusk::desktop
