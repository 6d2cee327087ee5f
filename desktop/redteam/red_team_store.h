// The red-team case store: all red-team data of one case in one domain file,
// `案件材料/领域数据/red-team.json` (domain red_team, version 1, ten tables, each record checked by
// its validator on every write and every load), and the one reader of it as a whole: the
// consistent workspace view that checks every relation between records and refuses the whole
// view on the first broken one.
//
//   auto store = VUSK_TRY(OpenRedTeamStore(access.Root));
//   auto [material, legal] = VUSK_TRY(LoadCurrentRedTeamBundles(store, access.CaseID));
//   auto view = VUSK_TRY(ReadRedTeamWorkspace(store, access.Root, access.AccountKey, access.CaseID));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"
#include "internal/redteam/domain.h"

namespace vusk::desktop {

struct RedTeamCurrent {
  std::string MaterialBundleID;
  std::string LegalBundleID;
  bool UnredactedExceptionConfirmed = false;
  SystemTime UnredactedConfirmedAt = kZeroTime;
};
json::Value RedTeamCurrentJSON(const RedTeamCurrent& current);

struct RedTeamAuditReceipt {
  std::string ReceiptID;
  std::string RunID;
  std::string CaseIDHash;
  std::string BindingSHA256;
  std::string Event;
  std::string FromStatus;
  std::string ToStatus;
  std::string ReasonCode;
  std::string MaterialSHA;
  std::string LegalSHA;
  std::string ToolName;
  int64_t Count = 0;
  SystemTime CreatedAt = kZeroTime;
};
json::Value RedTeamAuditReceiptJSON(const RedTeamAuditReceipt& receipt);

// A fresh receipt (identifier from the cryptographic source) bound to the case and a binding
// value; fails when the source fails or the binding does not encode.
Result<RedTeamAuditReceipt> NewRedTeamAuditReceipt(std::string event, std::string_view case_id,
                                                   const json::Value& binding);
domainstore::Mutation RedTeamAuditMutation(const RedTeamAuditReceipt& receipt);

domainstore::Spec RedTeamStoreSpec();
Result<domainstore::Store> OpenRedTeamStore(const std::string& case_root);

Result<RedTeamCurrent> LoadRedTeamCurrent(const domainstore::Store& store);
Result<std::pair<redteam::FrozenMaterialBundle, redteam::FrozenLegalBundle>> LoadCurrentRedTeamBundles(
    const domainstore::Store& store, std::string_view case_id);

// Every stored material bundle of the case, the current one first, then the newest first: the
// history the numbers of a new bundle's materials are taken from.
Result<std::vector<redteam::FrozenMaterialBundle>> LoadRedTeamMaterialHistory(const domainstore::Store& store,
                                                                              std::string_view case_id);

Result<json::Value> ReadRedTeamWorkspace(const domainstore::Store& store, const std::string& case_root,
                                         std::string_view account_key, std::string_view case_id);
Result<json::Value> ReadRedTeamWorkspaceSnapshot(const domainstore::StoreSnapshot& snapshot,
                                                 const std::string& case_root, std::string_view account_key,
                                                 std::string_view case_id);

}  // namespace vusk::desktop
