// The outbox as the web interface lists it: the account's operations that wait for the lawyer
// (failed for good or frozen in a conflict), and all operations of one remote case.
#include <algorithm>

#include "desktop/account/projects_registry.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Reads the operations table of the sync store, keeps the rows that belong to the signed-in
// account and pass the caller's filter, and returns them as a JSON array, oldest first. Both
// exported calls run through ListOperations and differ only in their filter and in the case ID the
// second one checks beforehand. Storage access is captured before the read and checked again
// before the output is built, so a list is not handed out once that access no longer holds.
Result<json::Value> ListOperations(Account& account,
                                   const std::function<bool(const CollaborationControlOperation&)>& keep) {
  AuthSession& session = account.session;
  auto access = collaborationAuthenticatedStorageAccess(session);
  if (!access.ok()) return errLocalCaseUnavailable();
  auto store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  std::vector<CollaborationControlOperation> ops;
  if (auto t = snap.Tables.find("operations"); t != snap.Tables.end()) {
    for (const domainstore::Record& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      // A row that does not parse or decode is left out, so one bad row does not hide the others.
      if (!v.ok()) continue;
      auto op = collaborationControlOperationFromJSON(*v);
      if (op.ok() && op->accountScope == access->accountScope && keep(*op)) ops.push_back(std::move(*op));
    }
  }
  std::stable_sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
  json::Value out = json::Value::array();
  for (const auto& op : ops) out.push_back(collaborationControlOperationToJSON(op));
  return out;
}

}  // namespace

Result<json::Value> ListCollaborationTerminalControlOperations(Account& account) {
  return ListOperations(account, [](const CollaborationControlOperation& op) {
    return op.state == "permanent_error" || op.state == "conflict";
  });
}

Result<json::Value> ListCollaborationCaseControlOperations(Account& account, const json::Value& request) {
  auto access = collaborationAuthenticatedStorageAccess(account.session);
  if (!access.ok()) return errLocalCaseUnavailable();
  auto it = request.find("caseId");
  // Queued operations store their case ID trimmed and in lower case, so the requested one gets the
  // same treatment before the comparison. A missing or non-string ID becomes empty and goes to the
  // validator.
  const std::string case_id = it != request.end() && it->is_string() ? ToLowerASCII(TrimSpace(it->get<std::string>())) : "";
  if (!validCollaborationCaseID(case_id)) return Error::New("协作案件标识无效");
  return ListOperations(account, [&](const CollaborationControlOperation& op) { return op.caseId == case_id; });
}

}  // namespace vusk::desktop
