// The binding lifecycle as the web interface drives it: list and resolve bindings, bind a case,
// pause, apply authoritative access snapshots, record the end of access, and prepare a case's
// registration. Revisions only move forward; a change applies only when the caller saw the
// binding's current access revision; every write re-checks ownership before and after.
#include <algorithm>

#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_profile.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_receipts.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Turns loosely typed JSON requests into changes of one shared bindings file that links a local
// case folder to a remote case. The mutating calls follow one path: check the request, prove the
// account owns the folder, take collaborationStateMu, read the whole file, edit an entry in
// memory, revalidate, write, revalidate, then emit events. A binding's pauseReason acts as its
// state: "none" runs, "user_paused" can be lifted by an ordinary reconnect, and "access_ended" or
// "revalidation_required" hold until an access update clears them. Registration saves a new
// binding as paused first and activates it once its control operation is queued.
Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A missing key and a value that is not a string both read as empty text, so the later validity
// checks decide what to do with them.
std::string Text(const json::Value& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : "";
}
// Missing, fractional and negative numbers read as 0: 7 gives 7, while -3 gives 0. The access
// calls refuse 0 as an access revision, but as an expected revision it matches a binding whose
// accessRevision is still 0.
uint64_t Unsigned(const json::Value& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() || it->get<int64_t>() >= 0 ? it->get<uint64_t>() : 0;
}
// Returns -1 for a missing or non-integer value and for an unsigned one above INT64_MAX. The upper
// bound is tested before the conversion, which could otherwise wrap into a different number.
int64_t Signed(const json::Value& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)
             ? it->get<int64_t>()
             : -1;
}

// Trims and lowercases the id because bindings are later matched by exact string comparison; " AB1
// " and "ab1" must find the same entry.
std::string NormalisedCaseID(const json::Value& r, const char* key) { return ToLowerASCII(TrimSpace(Text(r, key))); }

json::Value ListedBinding(const CollaborationCaseBinding& b) {
  json::Value v = collaborationBindingToJSON(b);
  if (b.unavailable) v["unavailable"] = true;
  return v;
}

// Carries the account key and sign-in generation from the access that was checked, so the event
// belongs to that sign-in and not to one that may have replaced it.
void EmitBindingsChanged(Account& account, const ownedProjectAccess& access, const CollaborationCaseBinding& b) {
  account.emitAuthenticatedRuntimeEvent(access.AccountKey, access.AuthGeneration, "collaboration-bindings:changed",
                                        json::Value{{"remoteCaseId", b.remoteCaseId}, {"workspaceRoot", b.workspaceRoot}});
}
void EmitSyncChanged(Account& account, const ownedProjectAccess& access) {
  account.emitAuthenticatedRuntimeEvent(access.AccountKey, access.AuthGeneration, "collaboration-sync:changed");
}

// The proven folder together with the case identity read from it. CaseForBinding fills the label
// too; CheckedIdentity leaves it empty because the access calls keep the label already stored.
struct caseForBinding {
  collaborationOwnedRoot owned;
  std::string localCaseId, label;
};

// Ownership is proved before the case identity is ensured, so a folder the account does not own is
// refused before its profile is touched. Runs before the callers take collaborationStateMu.
Result<caseForBinding> CaseForBinding(Account& account, std::string_view scope, const std::string& root) {
  caseForBinding out{.owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(account.session, scope, root))};
  const CaseProfile profile = VUSK_TRY(ensureCaseProjectIdentity(out.owned.root, ""));
  out.localCaseId = profile.caseId;
  out.label = caseProfileProjectLabel(out.owned.root);
  // The label is stored in the binding, so an invalid one, with 160 as the length limit passed,
  // stops the request before the bindings file is read.
  if (!validCollaborationBindingText(out.label, 160)) return Err("本机案件标签无效；请先修正项目名称");
  return out;
}

// The existing binding of the scope and remote case, checked against the folder, and the refusal
// of a folder that another binding holds.
Result<std::optional<size_t>> PlaceOfBinding(const collaborationBindingsFile& file, std::string_view scope,
                                             std::string_view remote, const std::string& root) {
  // Stays empty when the scope and remote case have no binding yet, which tells the caller to
  // append. With bindings A in /x and B in /y, asking for B in /y gives 1, C in /z gives empty,
  // and C in /x is refused.
  std::optional<size_t> at;
  for (size_t i = 0; i < file.bindings.size(); ++i) {
    const CollaborationCaseBinding& b = file.bindings[i];
    const bool same_folder = sameCaseProfileRoot(b.workspaceRoot, root);
    if (b.accountScope == scope && b.remoteCaseId == remote) {
      if (!same_folder) return Err("该远程案件已关联其他本机案卷；请先核对原绑定");
      if (b.unavailable) return errLocalCaseUnavailable();
      // The scan goes on after a match, so a later entry that holds the same folder for another
      // case or account still causes a refusal.
      at = i;
    } else if (same_folder) {
      // A folder belongs to one binding across all accounts in the file, so the scope decides only
      // which refusal the user reads.
      if (b.accountScope == scope) return Err("该本机案卷已关联其他远程案件");
      return Err("该本机案卷已归属另一登录账号；为避免串案，请选择其他目录");
    }
  }
  return at;
}

// Drops the legacy entries of the same remote case and folder; the last non-empty bound time.
void ClaimLegacy(collaborationBindingsFile& file, CollaborationCaseBinding& b) {
  std::vector<CollaborationCaseBinding> kept;
  for (auto& l : file.legacyBindings) {
    if (l.remoteCaseId == b.remoteCaseId && sameCaseProfileRoot(l.workspaceRoot, b.workspaceRoot)) {
      // Replaces whatever bound time the caller has put in b, including one carried over from an
      // existing binding, so callers run this after that copy. An empty legacy time leaves b as it
      // was.
      if (!l.boundAt.empty()) b.boundAt = l.boundAt;
      continue;
    }
    // Moving out of the old list is fine because the whole list is replaced just below. The
    // removal reaches the disk only when the caller writes the file.
    kept.push_back(std::move(l));
  }
  file.legacyBindings = std::move(kept);
}

// The counterpart of CaseForBinding for access changes: it reads the existing profile without
// writing and demands that its caseId equals the one in the request. An unreadable profile, a
// missing one and a different id all give the caller's single message, so a snapshot cannot land
// on a folder that now holds another case.
Result<caseForBinding> CheckedIdentity(Account& account, std::string_view scope, const json::Value& request,
                                       std::string_view local_case_id, std::string_view unreadable) {
  caseForBinding c{.owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(account.session, scope, Text(request, "workspaceRoot")))};
  auto profile = readExistingCaseProfileNoWritePinned(c.owned.root, nullptr);
  if (!profile.ok() || !profile->has_value() || (*profile)->caseId != local_case_id) return Err(unreadable);
  c.localCaseId = std::string(local_case_id);
  return c;
}

// The other members learn of a lawyer's pause and resume through the service. The pause itself
// is hers and stands whatever the queue says; a word that could not be queued is told her.
// The caller holds collaborationStateMu.
void AnnounceToMembers(Account& account, const std::string& scope, const CollaborationCaseBinding& b,
                       const char* kind, json::Value& answer) {
  // Without protocol 2, a nonzero access revision and an active membership nothing is queued and
  // no warning is set. A binding that has not yet received an access snapshot is therefore paused
  // and resumed silently.
  if (b.protocolVersion != 2 || b.accessRevision == 0 || b.membershipStatus != "active") return;
  auto queued = queueCollaborationControlOperationLocked(account, scope, false,
                                                         json::Value{{"kind", kind}, {"caseId", b.remoteCaseId}});
  // The failure travels as a field in a successful answer, because the pause or resume is already
  // saved by the time this runs.
  if (!queued.ok()) answer["collaborationWarning"] = "未能通知其他协作成员：" + queued.error().Text();
}

}  // namespace

// Builds the list from copies, so the unavailable marks and fresh labels set here are not written
// back to the bindings file. The account snapshot taken first is compared again at the end, which
// discards a list assembled across a change of sign-in.
Result<json::Value> ListCollaborationCaseBindings(Account& account) {
  AuthSession& session = account.session;
  const AccountStorageSnapshot start = VUSK_TRY(session.authenticatedAccountStorageSnapshot());
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  std::lock_guard lock(collaborationStateMu());
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  // One registry read for every binding's owned-project check (the listing runs every 20 s).
  CaseRootResolver resolver;
  auto registry = loadProjectsFileStrict(&resolver);
  // The snapshot and the scope come from two separate session reads; comparing their keys catches
  // an account switch between them.
  if (!registry.ok() || start.key != collaborationAccountStorageKey(scope)) return errLocalCaseUnavailable();
  std::vector<CollaborationCaseBinding> kept;
  for (CollaborationCaseBinding b : file.bindings) {
    if (b.accountScope != scope) continue;
    // A case that left the account's visible projects is listed as unavailable; the others go on.
    if (!b.unavailable) {
      // A failed lookup only marks this entry, whereas a failed revalidation of a found project
      // ends the whole listing with its error.
      auto access = ownedProjectAccessIn(b.workspaceRoot, start, *registry, resolver);
      if (!access.ok()) b.unavailable = true;
      else VUSK_TRY(revalidateOwnedProjectIn(*access, start, *registry, resolver));
    }
    // The case's name as the lawyer has it now: a case renamed here is listed under its new name.
    for (const desktopProject& p : registry->projects) {
      // The first registry project with a valid title and the same folder supplies the label. If
      // none fits, the label stored at binding time stays.
      const std::string title(TrimSpace(p.title));
      if (!title.empty() && validCollaborationBindingText(title, 160) && sameCaseProfileRoot(p.root, b.workspaceRoot)) {
        b.projectLabel = title;
        break;
      }
    }
    kept.push_back(std::move(b));
  }
  // Puts the latest updatedAt first; the stable sort keeps file order among entries with equal
  // times.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  // The generation is compared as well as the key, so signing out and back in to the same account
  // during the listing also voids it.
  auto again = session.authenticatedAccountStorageSnapshot();
  if (!again.ok() || again->key != start.key || again->generation != start.generation) return errLocalCaseUnavailable();
  json::Value list = json::Value::array();
  for (const auto& b : kept) list.push_back(ListedBinding(b));
  return json::Value{{"bindings", list},
                     {"legacyUnclaimedCount", file.legacyBindings.size()},
                     {"generatedAt", collaborationNow()}};
}

// Looks the folder up among the bindings of all accounts, not just the current one, so a foreign
// or inconsistent entry is reported as an error instead of as "not found".
Result<json::Value> ResolveCollaborationCaseBindingForWorkspace(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  const collaborationOwnedRoot owned =
      VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, Text(request, "workspaceRoot")));
  const CaseProfile profile = VUSK_TRY(ensureCaseProjectIdentity(owned.root, ""));
  std::lock_guard lock(collaborationStateMu());
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  std::vector<const CollaborationCaseBinding*> found;
  for (const auto& b : file.bindings) {
    const bool same_folder = sameCaseProfileRoot(b.workspaceRoot, owned.root);
    const bool same_case = b.localCaseId == profile.caseId;
    // Folder and case id must both match or both differ. If case X is bound in /a and its folder
    // is copied to /b with the same id, opening /b matches the id but not the folder and is
    // refused; so is /a once its profile carries another id.
    if (same_folder != same_case) return Err("本机协作绑定与案件身份不一致；为避免串案，已停止读取");
    if (!same_folder) continue;
    if (b.accountScope != scope) return Err("该本机案卷已归属另一登录账号；为避免串案，已停止读取");
    found.push_back(&b);
  }
  // Two entries can pass the checks above, for example for two remote cases, and choosing one
  // could send the user to the wrong case.
  if (found.size() > 1) return Err("当前本机案件存在重复协作绑定；为避免串案，已停止读取");
  // Ownership is checked again even when nothing was found, so a "found: false" answer also rests
  // on an account that still holds the folder.
  VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, owned.access));
  if (found.empty()) return json::Value{{"found", false}};
  return json::Value{{"found", true}, {"binding", ListedBinding(*found[0])}};
}

// Creates a binding or reconnects an existing one in the same folder. A reconnect refreshes alias,
// label and updatedAt, keeps what the service granted, and lifts a user's pause.
Result<json::Value> BindCollaborationCase(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(session));
  const std::string& scope = access.accountScope;
  const std::string remote = NormalisedCaseID(request, "remoteCaseId");
  if (!validCollaborationCaseID(remote)) return Err("远程协作案件标识无效");
  const std::string alias(TrimSpace(Text(request, "remoteAlias")));
  if (!validCollaborationControlLabel(alias)) return Err("远程案件协作别名无效");
  const caseForBinding c = VUSK_TRY(CaseForBinding(account, scope, Text(request, "workspaceRoot")));
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, c.owned.access); };
  // Both outlive the locked block below: the comment notification step, the event and the answer
  // run after the mutex is released.
  CollaborationCaseBinding bound;
  json::Value announced = json::Value::object();
  {
    std::lock_guard lock(collaborationStateMu());
    collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    const std::string now = collaborationNow();
    bool resumed = false;
    CollaborationCaseBinding b{.accountScope = scope, .remoteCaseId = remote, .remoteAlias = alias,
                               .workspaceRoot = c.owned.root, .localCaseId = c.localCaseId, .projectLabel = c.label,
                               .boundAt = now, .updatedAt = now, .pauseReason = "none"};
    const std::optional<size_t> at = VUSK_TRY(PlaceOfBinding(file, scope, remote, c.owned.root));
    if (at) {
      const CollaborationCaseBinding& old = file.bindings[*at];
      // These two states record a decision about access that a reconnect cannot overrule;
      // updateCollaborationCaseAccessWithinLifecycle is where they are cleared.
      if (old.pauseReason == "access_ended" || old.pauseReason == "revalidation_required") {
        return Err("该案件访问已结束或待重新校验，普通重连不能恢复");
      }
      // Taken from the old entry before it is overwritten, so members hear of a resume only when a
      // real user pause ended and not on every reconnect.
      resumed = old.paused && old.pauseReason == "user_paused";
      // The bound time and the service's revisions, role and membership carry over. If
      // accessRevision fell back from 5 to 0, the next access update expecting 5 would be refused
      // as stale.
      b.boundAt = old.boundAt;
      b.protocolVersion = old.protocolVersion;
      b.caseRevision = old.caseRevision;
      b.accessRevision = old.accessRevision;
      b.role = old.role;
      b.membershipStatus = old.membershipStatus;
    }
    // Runs after the carry-over so that a legacy bound time takes precedence over the existing
    // one.
    ClaimLegacy(file, b);
    if (at) file.bindings[*at] = b;
    else file.bindings.push_back(b);
    VUSK_TRY(revalidate());
    if (auto st = writeCollaborationBindings(file); !st.ok()) return Error::New("保存协作案件本机绑定: " + st.error().Text());
    // The binding is on disk by now; a failure here returns an error and holds back the
    // announcement, the receipts and the event, but does not undo the write.
    VUSK_TRY(revalidate());
    bound = b;
    if (resumed) AnnounceToMembers(account, scope, bound, "case_sync_resume", announced);
    // Needs the saved binding and the held mutex. An error here also leaves the binding in place,
    // and a repeated request then takes the existing-binding path.
    if (auto st = projectPendingGovernanceReceiptsForBindingLocked(session, scope, c.owned.access, bound); !st.ok()) {
      return Error::New("投影已确认的协作治理记录: " + st.error().Text());
    }
  }
  if (auto st = projectPendingCommentNotificationReceiptsForBinding(account, access, bound, false); !st.ok()) {
    return Error::New("投影待拉取的协作批注通知: " + st.error().Text());
  }
  EmitBindingsChanged(account, c.owned.access, bound);
  json::Value answer = collaborationBindingToJSON(bound);
  if (announced.contains("collaborationWarning")) answer["collaborationWarning"] = announced["collaborationWarning"];
  return answer;
}

// Pauses one binding on the user's behalf. Repeating it succeeds and moves updatedAt, but the
// members are told only on the change from running to paused.
Result<json::Value> PauseCollaborationCaseBinding(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  const std::string remote = NormalisedCaseID(request, "remoteCaseId");
  if (!validCollaborationCaseID(remote)) return Err("远程协作案件标识无效");
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, Text(request, "workspaceRoot")));
  std::lock_guard lock(collaborationStateMu());
  collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  // The folder must match along with account and remote case, so a request that names the right
  // case but another owned folder changes nothing.
  auto it = std::find_if(file.bindings.begin(), file.bindings.end(), [&](const CollaborationCaseBinding& b) {
    return b.accountScope == scope && b.remoteCaseId == remote && sameCaseProfileRoot(b.workspaceRoot, owned.root);
  });
  if (it == file.bindings.end()) return Err("当前账号没有该本机案件绑定");
  if (it->unavailable) return errLocalCaseUnavailable();
  // Writing "user_paused" over a frozen state would let an ordinary BindCollaborationCase resume a
  // case whose access has ended.
  if (it->pauseReason == "access_ended" || it->pauseReason == "revalidation_required") {
    return Err("该案件已因访问结束或待重新校验而冻结，不能改写为用户暂停");
  }
  const bool was_paused = it->paused;
  it->paused = true;
  it->pauseReason = "user_paused";
  it->updatedAt = collaborationNow();
  // A copy taken after the edit, so the answer and the announcement describe what was written.
  const CollaborationCaseBinding result = *it;
  VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, owned.access));
  VUSK_TRY(writeCollaborationBindings(file));
  VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, owned.access));
  json::Value answer = collaborationBindingToJSON(result);
  if (!was_paused) AnnounceToMembers(account, scope, result, "case_sync_pause", answer);
  EmitSyncChanged(account, owned.access);
  return answer;
}

// Applies a snapshot in one of two ways: a repeat of what is stored writes nothing except a
// changed alias, and anything newer must pass the expected-revision check.
// UpdateCollaborationCaseAccess runs it inside the storage lifecycle lease; project_receipts lets
// a caller leave out both receipt steps.
Result<json::Value> updateCollaborationCaseAccessWithinLifecycle(Account& account, const collaborationStorageAccess& access,
                                                                 const json::Value& request, bool fresh_invitation,
                                                                 bool project_receipts) {
  AuthSession& session = account.session;
  const std::string& scope = access.accountScope;
  CollaborationCaseBinding result;
  bool changed = false;
  std::optional<ownedProjectAccess> owned_access;
  const std::string remote = NormalisedCaseID(request, "remoteCaseId");
  const std::string local = NormalisedCaseID(request, "localCaseId");
  const int64_t protocol = Signed(request, "protocolVersion");
  const uint64_t case_rev = Unsigned(request, "caseRevision"), access_rev = Unsigned(request, "accessRevision");
  const uint64_t expected = Unsigned(request, "expectedAccessRevision");
  const std::string role = Text(request, "role"), membership = Text(request, "membershipStatus");
  const std::string alias(TrimSpace(Text(request, "alias")));
  // Accepts only an active membership; "removed" and "left" go through EndCollaborationCaseAccess.
  // The defaults of the readers above, 0, -1 and empty text, all fail here, so a missing required
  // field cannot pass.
  if (!validCollaborationCaseID(remote) || !validCollaborationCaseID(local) || protocol != 2 || case_rev == 0 ||
      access_rev == 0 || (role != "owner" && role != "member" && role != "reviewer") || membership != "active") {
    return Err("权威协作访问快照无效");
  }
  const caseForBinding c =
      VUSK_TRY(CheckedIdentity(account, scope, request, local, "本机案件身份不可安全校验；未更新协作访问"));
  owned_access = c.owned.access;
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, c.owned.access); };
  {
    std::lock_guard lock(collaborationStateMu());
    collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    const size_t at = VUSK_TRY(collaborationBindingIndexForExactIdentity(file, scope, remote, local, c.owned.root));
    CollaborationCaseBinding& cur = file.bindings[at];
    bool same = false;
    // With the binding at access 4 and case 9, a snapshot of 4/9 is a repeat, 4/10 goes on to the
    // update branch, and 4/8 is refused. One access revision stands for one role and membership,
    // so a difference there is an error and not an update.
    if (access_rev == cur.accessRevision) {
      if (cur.protocolVersion != protocol || cur.role != role || cur.membershipStatus != membership) {
        return Err("相同访问版本的权威成员身份不一致；未保存");
      }
      if (case_rev < cur.caseRevision) return Err("协作案件版本倒退；未保存");
      // A binding awaiting revalidation is kept out of the repeat path, so that even an identical
      // snapshot reaches the update branch and clears that state.
      same = case_rev == cur.caseRevision && cur.pauseReason != "revalidation_required";
    }
    // The service's name of the case: renamed there, it reads so here too.
    const bool renamed = validCollaborationControlLabel(alias) && alias != cur.remoteAlias;
    // A rename alone leaves the revisions untouched, so it is saved here and does not need the
    // expected access revision.
    if (same && renamed) {
      cur.remoteAlias = alias;
      cur.updatedAt = collaborationNow();
      VUSK_TRY(revalidate());
      VUSK_TRY(writeCollaborationBindings(file));
      changed = true;
    }
    // The expected revision is not consulted for a repeat, so resending a snapshot after a lost
    // answer succeeds. Pending receipts are still projected.
    if (same) {
      VUSK_TRY(revalidate());
      result = cur;
      if (project_receipts) {
        VUSK_TRY(projectPendingGovernanceReceiptsForBindingLocked(session, scope, c.owned.access, result));
      }
    } else {
      // Guards against lost updates: if two callers both saw revision 4 and the first saved 5, the
      // second still expects 4 and is refused.
      if (cur.accessRevision != expected) return Err("协作访问版本已变化；未覆盖较新记录");
      // After access has ended, a higher revision is not enough; the caller must also state that a
      // new invitation was accepted.
      if (cur.pauseReason == "access_ended" && !fresh_invitation) {
        return Err("该账号对本案的访问已结束；只能在新邀请接受后显式重新校验");
      }
      if (case_rev < cur.caseRevision || access_rev < cur.accessRevision) return Err("协作访问快照版本倒退；未保存");
      // cur refers into the file, so the old state is copied before the fields change; the comment
      // store move needs both.
      const CollaborationCaseBinding previous = cur;
      cur.protocolVersion = protocol;
      if (renamed) cur.remoteAlias = alias;
      cur.caseRevision = case_rev;
      cur.accessRevision = access_rev;
      cur.role = role;
      cur.membershipStatus = membership;
      cur.accessEndedAt.clear();
      // A user's own pause survives a new snapshot. The other reasons are lifted, which is how an
      // ended or unverified binding starts running again.
      if (cur.pauseReason != "user_paused") {
        cur.pauseReason = "none";
        cur.paused = false;
      }
      cur.updatedAt = collaborationNow();
      // A fresh invitation moves the case's comment store to the new access; undone when the
      // binding cannot be written.
      collaborationCommentsRebase rebase;
      // Moves the comment store only when access had ended at a lower revision than the new one;
      // otherwise rebase keeps its default value, which undo then receives.
      if (fresh_invitation && previous.pauseReason == "access_ended" && previous.accessRevision < access_rev) {
        rebase = VUSK_TRY(rebaseCollaborationCommentsAccessAfterFreshInvitation(session, access, c.owned.access,
                                                                                previous, cur));
      }
      // Returns the original cause after a successful rollback. If the rollback fails too, both
      // messages are joined so that neither is hidden.
      const auto undo = [&](const Error& cause) -> Error {
        auto rolled = rollbackCollaborationCommentsAccessRebase(session, access, rebase);
        if (!rolled.ok()) return Error::New(cause.Text() + "; comments access rollback failed: " + rolled.error().Text());
        return cause;
      };
      // Up to the finished write, a failure has to roll the comment store back, or it would hold
      // the new access while the saved binding holds the old one.
      if (auto st = revalidate(); !st.ok()) return undo(st.error());
      if (auto st = writeCollaborationBindings(file); !st.ok()) return undo(st.error());
      changed = true;
      result = cur;
      // No rollback from here on: the saved binding already carries the new access, and the
      // comment store must stay in step with it.
      VUSK_TRY(revalidate());
      if (project_receipts) {
        if (auto st = projectPendingGovernanceReceiptsForBindingLocked(session, scope, c.owned.access, result); !st.ok()) {
          return Error::New("投影已确认的协作治理记录: " + st.error().Text());
        }
      }
    }
  }
  // Runs after the mutex is released, for repeats as well as updates. An error here returns before
  // the events below are sent, although the binding is saved.
  if (project_receipts) {
    if (auto st = projectPendingCommentNotificationReceiptsForBinding(account, access, result, true); !st.ok()) {
      return Error::New("投影待拉取的协作批注通知: " + st.error().Text());
    }
  }
  // A pure repeat sends no events, so interfaces are not told to refresh for nothing.
  if (changed) {
    EmitBindingsChanged(account, *owned_access, result);
    EmitSyncChanged(account, *owned_access);
  }
  return collaborationBindingToJSON(result);
}

// Takes the lifecycle lease around the update. The callback can return only a status, so the JSON
// answer leaves through the captured result.
Result<json::Value> UpdateCollaborationCaseAccess(Account& account, const json::Value& request, bool fresh_invitation) {
  AuthSession& session = account.session;
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(session));
  json::Value result;
  VUSK_TRY(withCollaborationAuthenticatedStorageLifecycleLease(session, access, {}, [&]() -> Status {
    result = VUSK_TRY(updateCollaborationCaseAccessWithinLifecycle(account, access, request, fresh_invitation, true));
    return Ok();
  }));
  return result;
}

// Freezes a binding after the member was removed or left. The entry stays in the file with its
// role and case revision, which lets a later invitation reopen it.
Result<json::Value> EndCollaborationCaseAccess(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  const std::string remote = NormalisedCaseID(request, "remoteCaseId");
  const std::string local = NormalisedCaseID(request, "localCaseId");
  const uint64_t access_rev = Unsigned(request, "accessRevision"), expected = Unsigned(request, "expectedAccessRevision");
  const std::string membership = Text(request, "membershipStatus");
  // An end receipt must not claim a case revision: absent, null and integer 0 pass, while 3 or the
  // text "0" is refused. A filled accessEndedAt is refused as well, since the time is stamped
  // locally below.
  const auto case_revision = request.find("caseRevision");
  const bool no_case_revision = case_revision == request.end() || case_revision->is_null() ||
                                (case_revision->is_number_integer() && case_revision->get<int64_t>() == 0);
  if (!validCollaborationCaseID(remote) || !validCollaborationCaseID(local) || !no_case_revision ||
      !TrimSpace(Text(request, "accessEndedAt")).empty() || access_rev == 0 ||
      (membership != "removed" && membership != "left")) {
    return Err("访问结束回执无效");
  }
  const caseForBinding c = VUSK_TRY(CheckedIdentity(account, scope, request, local, "本机案件身份不可安全校验；未冻结其他案件"));
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, c.owned.access); };
  std::lock_guard lock(collaborationStateMu());
  collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  const size_t at = VUSK_TRY(collaborationBindingIndexForExactIdentity(file, scope, remote, local, c.owned.root));
  CollaborationCaseBinding& cur = file.bindings[at];
  // Comes before the expected-revision check so that a resend works. After ending 5 with 6, the
  // stored revision is 6, and the same request still expecting 5 would otherwise be refused as
  // stale.
  if (access_rev == cur.accessRevision && cur.pauseReason == "access_ended" && cur.membershipStatus == membership) {
    VUSK_TRY(revalidate());
    return collaborationBindingToJSON(cur);
  }
  if (cur.accessRevision != expected) return Err("协作访问版本已变化；未覆盖较新记录");
  if (access_rev < cur.accessRevision) return Err("访问结束回执版本倒退；未保存");
  // Ending access needs a strictly higher revision. An equal one that did not match the repeat
  // test above contradicts what is stored.
  if (access_rev == cur.accessRevision) return Err("相同访问版本的结束回执不一致；未保存");
  cur.protocolVersion = 2;
  cur.accessRevision = access_rev;
  cur.membershipStatus = membership;
  cur.paused = true;
  // Bind, pause and registration all refuse this reason, so it holds until an access update marked
  // as a fresh invitation.
  cur.pauseReason = "access_ended";
  cur.accessEndedAt = collaborationNow();
  cur.updatedAt = collaborationNow();
  const CollaborationCaseBinding result = cur;
  VUSK_TRY(revalidate());
  VUSK_TRY(writeCollaborationBindings(file));
  VUSK_TRY(revalidate());
  EmitBindingsChanged(account, c.owned.access, result);
  EmitSyncChanged(account, c.owned.access);
  return collaborationBindingToJSON(result);
}

// Works in stages: save the binding paused, queue the registration, then save it running. A stop
// in between leaves a paused binding, not a running one without a queued registration, and the
// call can be repeated.
Result<json::Value> PrepareCollaborationCaseRegistration(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  const std::string remote = NormalisedCaseID(request, "remoteCaseId");
  const std::string alias(TrimSpace(Text(request, "remoteAlias")));
  if (!validCollaborationCaseID(remote) || !validCollaborationControlLabel(alias)) return Err("远程案件标识或协作别名无效");
  const caseForBinding c = VUSK_TRY(CaseForBinding(account, scope, Text(request, "workspaceRoot")));
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, c.owned.access); };
  std::lock_guard lock(collaborationStateMu());
  collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  const std::string now = collaborationNow();
  // The candidate starts as paused so that the first write is the staged form; activation changes
  // it further below.
  CollaborationCaseBinding cand{.accountScope = scope, .remoteCaseId = remote, .remoteAlias = alias,
                                .workspaceRoot = c.owned.root, .localCaseId = c.localCaseId, .projectLabel = c.label,
                                .boundAt = now, .updatedAt = now, .paused = true, .pauseReason = "user_paused"};
  std::optional<size_t> at = VUSK_TRY(PlaceOfBinding(file, scope, remote, c.owned.root));
  bool active = false;
  if (at) {
    const CollaborationCaseBinding& old = file.bindings[*at];
    cand.boundAt = old.boundAt;
    cand.protocolVersion = old.protocolVersion;
    cand.caseRevision = old.caseRevision;
    cand.accessRevision = old.accessRevision;
    cand.role = old.role;
    cand.membershipStatus = old.membershipStatus;
    cand.accessEndedAt = old.accessEndedAt;
    if (old.pauseReason == "access_ended" || old.pauseReason == "revalidation_required") {
      return Err("该案件访问已结束或待重新校验，不能通过重连或别名更新恢复");
    }
    // A binding that already runs skips the staged write, so changing its alias does not pause it
    // on disk along the way.
    active = !old.paused;
  }
  ClaimLegacy(file, cand);
  // A registration of this case that still waits in the queue; its alias decides which of the
  // paths below is taken.
  const std::optional<CollaborationControlOperation> waiting = VUSK_TRY(collaborationRegisterOperationLocked(scope, remote));
  // The first put of a new binding remembers its index, so the second one, at activation, replaces
  // that entry and does not add a duplicate.
  const auto put = [&](const CollaborationCaseBinding& b) {
    if (at) file.bindings[*at] = b;
    else {
      file.bindings.push_back(b);
      at = file.bindings.size() - 1;
    }
  };
  // Called only after the final write and revalidation, so its events announce saved state. It
  // returns both aliases because the one in effect may differ from the one requested.
  const auto answer = [&](const CollaborationCaseBinding& b, const CollaborationControlOperation& op, const char* state,
                          const std::string& effective) {
    EmitBindingsChanged(account, c.owned.access, b);
    EmitSyncChanged(account, c.owned.access);
    return json::Value{{"binding", collaborationBindingToJSON(b)},
                       {"operation", collaborationControlOperationToJSON(op)},
                       {"state", state},
                       {"effectiveAlias", effective},
                       {"requestedAlias", alias}};
  };
  // Nothing waits, or the waiting registration already asks for this alias, so the requested alias
  // can go ahead.
  if (!waiting || waiting->displayLabel == alias) {
    if (!active) {
      put(cand);
      VUSK_TRY(revalidate());
      if (auto st = writeCollaborationBindings(file); !st.ok()) return Error::New("保存暂存协作案件绑定: " + st.error().Text());
      VUSK_TRY(revalidate());
    }
    const CollaborationControlOperation op = VUSK_TRY(queueCollaborationControlOperationLocked(
        account, scope, true, json::Value{{"kind", "case_register"}, {"caseId", remote}, {"displayLabel", alias}}));
    cand.paused = false;
    cand.pauseReason = "none";
    cand.updatedAt = collaborationNow();
    put(cand);
    VUSK_TRY(revalidate());
    if (auto st = writeCollaborationBindings(file); !st.ok()) {
      // For a running binding no staged write has saved the new alias, so an operation queued by
      // this call is withdrawn; the differing id shows that it is not the one that was already
      // waiting. A staged binding already has the alias on disk, so its operation stays for a
      // retry.
      if (active && (!waiting || waiting->operationId != op.operationId)) {
        if (auto removed = removeUnattemptedCollaborationControlOperationLocked(scope, op.operationId); !removed.ok()) {
          return Error::New("本机别名元数据保存失败，且新登记操作无法安全撤销：" + st.error().Text() + "；" +
                            removed.error().Text());
        }
      }
      return Error::New("激活协作案件本机绑定: " + st.error().Text());
    }
    VUSK_TRY(revalidate());
    return answer(cand, op, "queued_requested_alias", alias);
  }
  // Another alias is still waiting. With "A" queued and "B" requested, a paused binding resumes
  // with effectiveAlias "A" and requestedAlias "B"; a running or absent binding is refused below.
  if (at && file.bindings[*at].paused) {
    // Starts from the stored entry and not from the candidate, so the requested alias is not saved
    // while another one is queued.
    CollaborationCaseBinding b = file.bindings[*at];
    b.paused = false;
    b.pauseReason = "none";
    b.updatedAt = collaborationNow();
    ClaimLegacy(file, b);
    file.bindings[*at] = b;
    VUSK_TRY(revalidate());
    VUSK_TRY(writeCollaborationBindings(file));
    VUSK_TRY(revalidate());
    return answer(b, *waiting, "resumed_existing_registration", waiting->displayLabel);
  }
  return Error::New("协作别名“" + waiting->displayLabel + "”仍在待同步队列；请等待该登记完成后再修改别名");
}

// Hands the request unchanged to the shared queue function, which needs collaborationStateMu held,
// and returns the queued operation as JSON.
Result<json::Value> QueueCollaborationControlOperation(Account& account, const json::Value& request) {
  const std::string scope = VUSK_TRY(account.session.authenticatedAccountScope());
  std::lock_guard lock(collaborationStateMu());
  return collaborationControlOperationToJSON(
      VUSK_TRY(queueCollaborationControlOperationLocked(account, scope, false, request)));
}

}  // namespace vusk::desktop
