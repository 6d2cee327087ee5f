// Arming a research prompt for a tab's next submission, and the check of that submission: the
// prompt must be the one armed, the case's materials the ones the research saw, and redaction
// still off.
#include <fmt/format.h>
#include <re2/re2.h>

#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_root.h"
#include "desktop/research/legal_research.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/workspace_tab.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kRedactedRefusal =
    "案件已启用脱敏，本次法律调研不能送入 AI；请关闭脱敏后重新调研，或等待支持经律师确认的安全查询词";
// Counted in code points, not bytes: 67,308,864 of them.
constexpr size_t kMaxArmedPrompt = 64 * 1048576 + 200000;

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx). 法律 is six bytes and counts as
// 2.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Each refusal returns before anything is stored, so a failed call leaves the guard store as it
// was. The guard is armed last, holding the digest computed here rather than the caller's text.
Status LegalResearch::ArmLegalResearchSubmission(TabRegistry& tabs, SubmissionGuardStore& guards, const std::string& tab_id,
                                                 const std::string& root, bool redaction_flag, const std::string& snapshot,
                                                 const std::string& prompt) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps_.session, root));
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  if (redaction_flag) return Error::New(std::string(kRedactedRefusal));
  // The flag is what the page believes; the case's own setting is read as well, and either one
  // refuses.
  if (VUSK_TRY(caseAnalysisRedactionEnabled(access.Root))) return Error::New(std::string(kRedactedRefusal));
  if (!RE2::FullMatch(std::string(TrimSpace(snapshot)), "[a-f0-9]{64}")) return Error::New("法律调研材料快照校验值无效");
  const std::string now = VUSK_TRY(legalResearchMaterialSnapshotSHA256(access.Root));
  if (ToLowerASCII(snapshot) != now) return Error::New("案件材料快照已变化，请重新执行法律调研");
  if (TrimSpace(prompt).empty() || CodePoints(prompt) > kMaxArmedPrompt) return Error::New("法律调研请求为空或超过安全上限");
  // Ownership is confirmed again after the materials have been read for the digest, before the
  // guard is built on that access.
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  std::string id;
  {
    TabPtr tab = tabs.tabByID(std::string(TrimSpace(tab_id)));
    std::shared_lock lock(tabs.mu);
    // The tab must be open on this very case. A missing tab and a tab of another case both leave
    // id empty and get the same refusal.
    if (tab && sameResolvedMaterialPath(tab->WorkspaceRoot, pinned.path())) id = tab->ID;
  }
  if (id.empty()) return Error::New(std::string(kLocalCaseUnavailable));
  documentWritingSubmissionGuard guard;
  guard.purpose = std::string(kLegalResearchPurpose);
  guard.snapshotSHA256 = now;
  guard.promptSHA256 = Sha256Hex(prompt);
  guard.promptHeadSHA256 = promptHeadSHA256(prompt);
  guard.workspaceRoot = pinned.path();
  guard.ownedAccess = access;
  guards.arm(id, std::move(guard));
  return Ok();
}

// Checks against the state at the time of the call. Materials come before the prompt, so if both
// have changed, the user is told to research again rather than to prepare the prompt again.
Status checkLegalResearchSubmission(const documentWritingSubmissionGuard& guard, const std::string& text) {
  if (VUSK_TRY(caseAnalysisRedactionEnabled(guard.workspaceRoot))) return Error::New(std::string(kRedactedRefusal));
  const std::string now = VUSK_TRY(legalResearchMaterialSnapshotSHA256(guard.workspaceRoot));
  if (now != guard.snapshotSHA256) return Error::New("案件材料快照已变化，请重新执行法律调研");
  if (Sha256Hex(text) != guard.promptSHA256) return Error::New("法律调研请求已被修改，请回到法律调研面板重新准备");
  return Ok();
}

}  // namespace vusk::desktop
