// The case profile's bound methods: GetCaseProfile and SaveCaseCollaborationSettings. Every
// failure of the owned-project checks is the one error "本机案件当前不可用".
#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/cases/case_private_json.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_root.h"
#include "desktop/core/page_request.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// One opening's results, kept together: the pinned root that file reads and writes go through, the
// access that later re-checks compare against, and the profile. The mutex isn't held here but in
// the caller's lock, which must stay alive for as long as the profile file is used.
struct openedCaseProfile {
  pinnedCaseMaterialRoot pinned;
  ownedProjectAccess access;
  CaseProfile profile;
};

// Steps shared by both methods: the owned-project check, the registered pinned root and the
// profile ensured under caseIdentityMu (which the caller holds through `lock`).
Result<openedCaseProfile> OpenOwnedProfile(const AuthSession& session, std::string_view root,
                                           std::unique_lock<std::mutex>& lock) {
  auto first = requireOwnedProject(session, root);
  if (!first.ok()) return errLocalCaseUnavailable();
  openedCaseProfile out{.access = *first};
  // Errors from opening the root or ensuring the profile keep their own text, unlike those of the
  // ownership checks around them.
  out.pinned = VUSK_TRY(openValidatedCaseMaterialRoot(root));
  if (!revalidateOwnedProject(session, out.access).ok()) return errLocalCaseUnavailable();
  // The lock goes into the caller's variable, so the mutex stays held after this function returns
  // and the caller's reads and writes fall under it too.
  lock = std::unique_lock(caseIdentityMu());
  // Waiting for the mutex can take any length of time, so the access checked just before it may no
  // longer hold.
  if (!revalidateOwnedProject(session, out.access).ok()) return errLocalCaseUnavailable();
  out.profile = VUSK_TRY(ensureCaseProjectIdentityPinnedLocked(&out.pinned, ""));
  auto refreshed = requireOwnedProject(session, root);
  // The account and its generation must be unchanged, and the registry must now carry the
  // profile's identifier. An access taken before the folder had an identifier has an empty CaseID
  // and passes; one that already named another case fails.
  if (!refreshed.ok() || refreshed->AccountKey != out.access.AccountKey ||
      refreshed->AuthGeneration != out.access.AuthGeneration || refreshed->CaseID != out.profile.caseId ||
      !(out.access.CaseID.empty() || out.access.CaseID == out.profile.caseId)) {
    return errLocalCaseUnavailable();
  }
  // Callers re-check against this newer access, which carries the registered identifier even when
  // the first one had none.
  out.access = *refreshed;
  return out;
}

Result<json::Value> GetCaseProfile(Account& account, const std::string& root) {
  const AuthSession& session = account.session;
  // Declared before the opened profile, so it is destroyed after it and the mutex covers the whole
  // use.
  std::unique_lock<std::mutex> lock;
  openedCaseProfile opened = VUSK_TRY(OpenOwnedProfile(session, root, lock));
  if (!revalidateOwnedProject(session, opened.access).ok()) return errLocalCaseUnavailable();
  opened.profile.workspaceRoot = opened.pinned.path();
  return caseProfileToJSON(opened.profile);
}

// Reads the request's fields before taking the mutex, then reads, compares and writes the profile
// while holding it. No other holder of the mutex can therefore change the file between the time
// comparison and the write.
Result<json::Value> SaveCaseCollaborationSettings(Account& account, const json::Value& request) {
  const AuthSession& session = account.session;
  const std::string root = VUSK_TRY(pageRequestString(request, "workspaceRoot"));
  // Trimmed first, so a time made of blanks counts as empty and skips the comparison below.
  const std::string expected(TrimSpace(VUSK_TRY(pageRequestString(request, "expectedUpdatedAt"))));
  const json::Value settings = VUSK_TRY(pageRequestObject(request, "settings"));
  const std::string alias(TrimSpace(VUSK_TRY(pageRequestString(settings, "alias"))));
  const bool enabled = VUSK_TRY(pageRequestBool(settings, "enabled"));
  const bool share_description = VUSK_TRY(pageRequestBool(settings, "shareTaskDescription"));
  const bool share_outcome = VUSK_TRY(pageRequestBool(settings, "shareOutcomePath"));
  std::unique_lock<std::mutex> lock;
  openedCaseProfile opened = VUSK_TRY(OpenOwnedProfile(session, root, lock));
  CaseProfile stored;
  auto found = readCasePrivateJSONPinned(opened.pinned, kCaseProfileRelative, kCaseProfileLimit,
                                         [&](const json::Value& v) -> Status {
                                           stored = VUSK_TRY(caseProfileFromJSON(v));
                                           return Ok();
                                         });
  if (!found.ok()) return Error::Wrap("读取案件身份", std::move(found).error());
  // A profile with another version or a malformed identifier is refused, not overwritten with the
  // new settings.
  if (!*found || stored.version != 1 || !validStableCaseID(stored.caseId)) {
    return Error::New("案件身份文件损坏；已停止修改协作设置");
  }
  // An empty expected time skips the check, as older pages send none; the page always sends one.
  if (!expected.empty() && expected != stored.updatedAt) {
    return Error::New("案件协作设置已在其他窗口更新，请刷新后重试");
  }
  // The limit counts characters, not bytes: 80 Chinese characters take 240 bytes in UTF-8 and
  // still pass.
  if (RuneCount(alias) > 80) return Error::New("案件协作别名不能超过 80 个字符");
  if (alias.find_first_of("\r\n\t") != std::string::npos) return Error::New("案件协作别名不能包含换行或制表符");
  if (enabled && alias.empty()) return Error::New("启用协作前请填写案件别名");
  // One reading of the clock serves the settings, the profile and a first enabling, so the times
  // written together are equal.
  const std::string now = caseProfileTimeNow();
  CaseCollaborationSettings next{.enabled = enabled,
                                 .alias = alias,
                                 .shareTaskDescription = share_description,
                                 .shareOutcomePath = share_outcome,
                                 .enabledAt = stored.collaboration.enabledAt,
                                 .updatedAt = now};
  // Set at the first enabling and then kept: enabled at T1, disabled at T2 and enabled again at T3
  // still shows T1.
  if (enabled && TrimSpace(next.enabledAt).empty()) next.enabledAt = now;
  stored.collaboration = next;
  stored.updatedAt = now;
  // The folder's path is left out of the file; the reply gets it back from the pinned root after
  // the write.
  stored.workspaceRoot.clear();
  // Last check before the file changes: a failure here leaves the stored settings as they were.
  if (!revalidateOwnedProject(session, opened.access).ok()) return errLocalCaseUnavailable();
  if (Status s = writeCasePrivateJSONPinned(opened.pinned, kCaseProfileRelative, kCaseProfileLimit,
                                            caseProfileToJSON(stored));
      !s.ok()) {
    return Error::Wrap("保存案件协作设置", std::move(s).error());
  }
  stored.workspaceRoot = opened.pinned.path();
  if (!revalidateOwnedProject(session, opened.access).ok()) {
    return Error::New("案件协作设置已保存，但本机案件当前不可用");
  }
  // Sent before the last re-check, so other listeners may learn of the change even when this call
  // then returns an error.
  account.emitAuthenticatedRuntimeEvent(opened.access.AccountKey, opened.access.AuthGeneration,
                                        "case-profile:changed", json::Value{{"workspaceRoot", stored.workspaceRoot}});
  // The write is done: a failed re-check now says so rather than reporting a failed save.
  if (!revalidateOwnedProject(session, opened.access).ok()) {
    return Error::New("案件协作设置已保存，但本机案件当前不可用");
  }
  return caseProfileToJSON(stored);
}

}  // namespace

// Both handlers hold the account by reference, so it must outlive the registered methods. A
// missing or wrongly typed argument becomes an empty root or an empty object and is left to the
// method's own checks.
void RegisterCaseProfileMethods(BoundMethods& methods, Account& account) {
  methods.Register("GetCaseProfile", [&account](const json::Value& args) -> Result<json::Value> {
    return GetCaseProfile(account, args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "");
  });
  methods.Register("SaveCaseCollaborationSettings", [&account](const json::Value& args) -> Result<json::Value> {
    return SaveCaseCollaborationSettings(account, args.size() > 0 && args[0].is_object() ? args[0] : json::Value::object());
  });
}

}  // namespace vusk::desktop
