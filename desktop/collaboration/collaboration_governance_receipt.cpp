// The server's access snapshot after a governance operation it confirmed: checked against the
// frozen operation, then applied to the account's binding of the case. Leaving ends the access;
// a snapshot that only moves the case revision advances it; anything else updates the access.
// A receipt applied once leaves the binding unchanged the second time.
#include "desktop/cases/case_profile.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_receipts.h"

namespace vusk::desktop {
namespace {

using Op = CollaborationControlOperation;

Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A receipt as decoded, before its values are judged. Zero revisions and empty texts stand for
// members that were absent or null, so Validate can refuse a zero revision and treat an empty role
// or status as nothing said.
struct governanceReceipt {
  int64_t protocolVersion = 0;
  uint64_t caseRevision = 0, accessRevision = 0;
  std::string role, membershipStatus;
};

// Checks kinds only and leaves the meaning to Validate. A receipt without caseRevision decodes
// successfully with 0 and is refused there, so a decoded receipt must pass Validate before its
// numbers are used.
Result<governanceReceipt> Decode(const json::Value& v) {
  const Error invalid = Err("服务器治理回执版本无效或倒退");
  if (!v.is_object()) return invalid;
  governanceReceipt r;
  const auto u = [&](const char* key, uint64_t* out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    // JSON integers may be held as signed or unsigned, and both are accepted as long as the value
    // is not negative. Without the sign test, -1 would turn into a huge uint64_t and pass every
    // "not older than" comparison; 3.0 is refused because it is no integer.
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) return false;
    *out = it->get<uint64_t>();
    return true;
  };
  const auto s = [&](const char* key, std::string* out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  uint64_t protocol = 0;
  // The bound of 1000 keeps the cast to int64_t below exact. It does not make the version
  // acceptable: 3 gets through here and fails in Validate, which takes only 2.
  if (!u("protocolVersion", &protocol) || !u("caseRevision", &r.caseRevision) ||
      !u("accessRevision", &r.accessRevision) || protocol > 1000) {
    return invalid;
  }
  r.protocolVersion = static_cast<int64_t>(protocol);
  if (!s("role", &r.role)) return Err("服务器治理回执角色无效");
  if (!s("membershipStatus", &r.membershipStatus)) return Err("服务器治理回执成员状态无效");
  return r;
}

Status Validate(const governanceReceipt& r, const Op& op) {
  // The two create kinds carry the case revision to compare with in expectedRevision, the other
  // kinds in expectedCaseRevision. Reading the wrong one would compare the receipt with an
  // unrelated number.
  const bool creates = op.kind == "invitation_create" || op.kind == "owner_transfer_create";
  const uint64_t expected_case = creates ? op.expectedRevision : op.expectedCaseRevision;
  // Revisions are lower bounds, not exact matches, since the case may have moved on by the time
  // the server answers. With an expected case revision of 7, a receipt of 7 or 9 passes and 6 is
  // refused as going backwards.
  if (r.protocolVersion != 2 || r.caseRevision == 0 || r.accessRevision == 0 || r.caseRevision < expected_case ||
      r.accessRevision < op.expectedAccessRevision) {
    return Err("服务器治理回执版本无效或倒退");
  }
  if (!r.role.empty() && r.role != "owner" && r.role != "member" && r.role != "reviewer") {
    return Err("服务器治理回执角色无效");
  }
  if (!r.membershipStatus.empty() && r.membershipStatus != "active" && r.membershipStatus != "removed" &&
      r.membershipStatus != "left") {
    return Err("服务器治理回执成员状态无效");
  }
  // An accepted invitation must name the role it grants, and owner is not among those it can
  // grant. Every other decision must leave role and status empty, so a refusal can never bring
  // access with it.
  if (op.kind == "invitation_respond") {
    if (op.decision == "accepted") {
      if ((r.role != "member" && r.role != "reviewer") || r.membershipStatus != "active") {
        return Err("接受邀请回执缺少有效成员角色");
      }
    } else if (!r.role.empty() || !r.membershipStatus.empty()) {
      return Err("拒绝邀请回执不得声明本机成员权限");
    }
  }
  if (op.kind == "member_leave" && (r.membershipStatus != "left" || !r.role.empty())) {
    return Err("离开案件回执的成员状态无效");
  }
  return Ok();
}

// Only the case revision moved: the stored binding takes it, nothing else changes.
Status AdvanceCaseRevision(Account& account, uint64_t expected_access_revision, uint64_t case_revision,
                           const CollaborationCaseBinding& binding) {
  AuthSession& session = account.session;
  // The folder's ownership and the case identity inside it are checked before the mutex is taken.
  // A folder whose profile is missing, unreadable or of another local case gets no new revision.
  const collaborationOwnedRoot owned =
      VUSK_TRY(requireCollaborationOwnedCaseRoot(session, binding.accountScope, binding.workspaceRoot));
  auto profile = readExistingCaseProfileNoWritePinned(owned.root, nullptr);
  if (!profile.ok() || !profile->has_value() || (*profile)->caseId != binding.localCaseId) {
    return Err("本机案件身份不可安全校验；未更新治理回执");
  }
  CollaborationCaseBinding written;
  {
    // Held from the read to the write of the bindings file, so that no other holder of this mutex
    // can slip a change in between and have it overwritten. It is released before the events are
    // emitted.
    std::lock_guard lock(collaborationStateMu());
    collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    const size_t at = VUSK_TRY(collaborationBindingIndexForExactIdentity(
        file, binding.accountScope, binding.remoteCaseId, binding.localCaseId, owned.root));
    CollaborationCaseBinding& cur = file.bindings[at];
    // The caller chose this path from a copy read under an earlier lock, so the binding may have
    // changed since. It must still have the access revision the operation was frozen with, and the
    // access revision, role and status of that copy.
    if (cur.accessRevision != expected_access_revision) return Err("协作访问版本已变化；未覆盖较新绑定");
    if (cur.accessRevision != binding.accessRevision || cur.role != binding.role ||
        cur.membershipStatus != binding.membershipStatus) {
      return Err("治理回执与当前本机访问快照不一致");
    }
    // With a stored revision of 12, a receipt of 11 fails, 12 succeeds without a write or an
    // event, and 13 is stored. That makes a repeated receipt harmless.
    if (case_revision < cur.caseRevision) return Err("治理回执的案件版本倒退");
    if (case_revision == cur.caseRevision) return Ok();
    cur.caseRevision = case_revision;
    cur.updatedAt = collaborationNow();
    // Ownership is checked once more right before the write. Until then only the copy in memory
    // has changed, so a failure here leaves the stored bindings as they were.
    VUSK_TRY(revalidateCollaborationOwnedProject(session, binding.accountScope, owned.access));
    VUSK_TRY(writeCollaborationBindings(file));
    // Copied out because cur refers into file, which ends with this block, while the event below
    // still needs the case id.
    written = cur;
  }
  account.emitAuthenticatedRuntimeEvent(owned.access.AccountKey, owned.access.AuthGeneration,
                                        "collaboration-bindings:changed",
                                        json::Value{{"remoteCaseId", written.remoteCaseId}, {"workspaceRoot", owned.root}});
  account.emitAuthenticatedRuntimeEvent(owned.access.AccountKey, owned.access.AuthGeneration,
                                        "collaboration-sync:changed");
  return Ok();
}

}  // namespace

// Runs the same two checks as applyGovernanceControlReceipt but reads and changes no binding, so a
// receipt can be judged before it is applied.
Status validateGovernanceControlReceipt(const json::Value& receipt, const Op& op) {
  return Validate(VUSK_TRY(Decode(receipt)), op);
}

Status applyGovernanceControlReceipt(Account& account, const json::Value& raw, const Op& op) {
  const governanceReceipt r = VUSK_TRY(Decode(raw));
  VUSK_TRY(Validate(r, op));
  // A declined invitation gives this account nothing to store, and Validate has already made sure
  // that the receipt claims no role or status.
  if (op.kind == "invitation_respond" && op.decision == "rejected") return Ok();
  std::optional<CollaborationCaseBinding> binding;
  {
    std::lock_guard lock(collaborationStateMu());
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    // The loop goes on after a match to detect a second binding of the same account and case;
    // picking one of two could update the wrong folder. The match is copied because the lock and
    // file end here.
    for (const auto& b : file.bindings) {
      if (b.accountScope != op.accountScope || b.remoteCaseId != op.caseId) continue;
      if (binding) return Err("当前账号存在重复本机案件绑定，未应用治理回执");
      binding = b;
    }
  }
  // An invitation can be accepted before the case has a local folder, so a missing binding is no
  // error there. For the other kinds it means the receipt has nothing to act on.
  if (!binding) {
    if (op.kind == "invitation_respond") return Ok();
    return Err("治理回执对应的本机案件绑定不存在");
  }
  const CollaborationCaseBinding& b = *binding;
  if (b.unavailable) return errLocalCaseUnavailable();
  // Handled before the role and status comparison below, which accepts only an empty or "active"
  // status and would refuse the "left" that Validate requires for this kind.
  if (op.kind == "member_leave") {
    VUSK_TRY(EndCollaborationCaseAccess(account, json::Value{{"remoteCaseId", b.remoteCaseId},
                                                             {"workspaceRoot", b.workspaceRoot},
                                                             {"localCaseId", b.localCaseId},
                                                             {"expectedAccessRevision", b.accessRevision},
                                                             {"caseRevision", 0},
                                                             {"accessRevision", r.accessRevision},
                                                             {"membershipStatus", "left"}}));
    return Ok();
  }
  // The stored role stands unless the operation itself changes it: a legacy invitation upgrade or
  // an accepted transfer makes the account owner, an accepted invitation takes the receipt's role.
  // A receipt naming another role, such as "reviewer" for a stored "member" on any other
  // operation, is then refused.
  std::string role = b.role;
  if (validLegacyInvitationUpgradeOperation(op) || (op.kind == "owner_transfer_respond" && op.decision == "accepted")) {
    role = "owner";
  } else if (op.kind == "invitation_respond" && op.decision == "accepted") {
    role = r.role;
  }
  if (!r.role.empty() && r.role != role) return Err("服务器治理回执与本机应用角色不一致");
  if (!r.membershipStatus.empty() && r.membershipStatus != "active") return Err("服务器治理回执与本机成员状态不一致");
  if (b.protocolVersion == 2 && b.caseRevision == r.caseRevision && b.accessRevision == r.accessRevision &&
      b.role == role && b.membershipStatus == "active" && b.pauseReason != "revalidation_required" &&
      b.pauseReason != "access_ended") {
    return Ok();
  }
  if (r.accessRevision == b.accessRevision && b.role == role && b.membershipStatus == "active") {
    return AdvanceCaseRevision(account, op.expectedAccessRevision, r.caseRevision, b);
  }
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  // The expected access revision is the one read from the binding above, not the operation's. The
  // role is the one worked out here, since the receipt's may be empty.
  VUSK_TRY(updateCollaborationCaseAccessWithinLifecycle(
      account, access,
      json::Value{{"remoteCaseId", b.remoteCaseId},
                  {"workspaceRoot", b.workspaceRoot},
                  {"localCaseId", b.localCaseId},
                  {"expectedAccessRevision", b.accessRevision},
                  {"protocolVersion", 2},
                  {"caseRevision", r.caseRevision},
                  {"accessRevision", r.accessRevision},
                  {"role", role},
                  {"membershipStatus", "active"}},
      op.kind == "invitation_respond" && op.decision == "accepted", false));
  return Ok();
}

}  // namespace vusk::desktop
