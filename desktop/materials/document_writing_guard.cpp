// The document-writing panel's protected prompt: arming binds the tab's next submission to the
// case, the redaction switch, the copies' digest and the exact prompt; the submit checks all of
// it once more right before sending.
#include "desktop/cases/case_left_in_clear_choice.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/cases/case_submission_guard.h"
#include "desktop/core/bridge.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/materials/document_writing_materials.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// A missing or non-string argument reads as "", so a malformed call ends in the later checks' own
// errors instead of a JSON type exception.
std::string TextArg(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

// Uppercase hex is refused here, although the digest comparisons further down fold case.
bool LowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Non-overlapping occurrences.
size_t Occurrences(std::string_view text, std::string_view what) {
  // An empty needle matches at every position and would never advance the loop below.
  if (what.empty()) return 0;
  size_t n = 0;
  // The search resumes after the whole match: "aa" in "aaaa" is found at 0 and 2, giving 2 rather
  // than 3.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

Result<PreparedDocumentWritingMaterials> PrepareDocumentWritingRedactedMaterials(const AuthSession& session,
                                                                                 std::string_view root) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
  PreparedDocumentWritingMaterials prepared = VUSK_TRY(prepareDocumentWritingRedactedMaterials(access.Root));
  // Ownership is checked again because the read above takes time; if it no longer holds, the
  // bundle is not returned.
  VUSK_TRY(revalidateOwnedProject(session, access));
  return prepared;
}

Status ArmDocumentWritingSubmission(const DocumentWritingDeps& deps, const std::string& tab_id, const std::string& root,
                                    bool redaction_enabled, const std::string& snapshot, const std::string& prompt,
                                    const caseLeftInClearChoice& left_in_clear) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps.session, root));
  const validatedCaseRedactionSettings settings = VUSK_TRY(readValidatedCaseRedactionSettings(access.Root));
  // A mismatch in either direction stops the arming, so the caller can neither switch redaction
  // off for one prompt nor rely on a setting that has since been turned off.
  if (redaction_enabled != settings.settings.enabled) return Error::New("程序化脱敏设置已变化，请重新准备写作");
  if (TrimSpace(prompt).empty()) return Error::New("文书写作请求为空");
  std::string accepted;
  if (!redaction_enabled) {
    if (!TrimSpace(snapshot).empty()) return Error::New("未开启脱敏时不应携带脱敏材料快照");
  } else {
    if (!LowerHex64(TrimSpace(snapshot))) return Error::New("文书写作材料快照校验值无效");
    // The bundle is rebuilt from the copies on disk, so the caller's digest is compared with their
    // present state and not taken on its word.
    const PreparedDocumentWritingMaterials prepared = VUSK_TRY(prepareDocumentWritingRedactedMaterials(settings.root));
    if (ToLowerASCII(prepared.SHA256) != ToLowerASCII(snapshot)) return Error::New("案件材料快照已变化，请重新准备写作");
    // A count of 0 means the bundle was cut, edited or empty; 2 or more means it was pasted in
    // repeatedly. Both are refused.
    if (Occurrences(prompt, prepared.Content) != 1) return Error::New("文书写作请求未完整包含唯一的脱敏材料快照");
    // What is settled here travels in the guard, so that the submit can compare it with the notice
    // of that moment. With redaction off it stays empty.
    accepted = VUSK_TRY(settleCaseLeftInClear(deps.session, root, left_in_clear,
                                              caseRedactionLeftInClearNotice(prepared.Content, settings.root)));
  }
  VUSK_TRY(revalidateOwnedProject(deps.session, access));
  documentWritingSubmissionGuard guard;
  guard.leftInClearAccepted = std::move(accepted);
  guard.redactionEnabled = redaction_enabled;
  // A prompt that carries case material runs with every tool call denied.
  guard.protectLocalFiles = redaction_enabled;
  guard.purpose = std::string(kDocumentWritingPurpose);
  guard.snapshotSHA256 = snapshot;
  guard.promptSHA256 = promptSHA256(prompt);
  guard.promptHeadSHA256 = promptHeadSHA256(prompt);
  // The guard's workspaceRoot is not set in this function; the root goes along as a separate
  // argument, and the check at submit reads it from the guard.
  return armCaseSubmissionGuard(deps.session, deps.tabs, deps.guards, tab_id, settings.root, std::move(guard));
}

Status checkDocumentWritingSubmission(const documentWritingSubmissionGuard& guard, const std::string& text) {
  // Settings are read afresh from disk, so a switch flipped between arming and sending stops the
  // submission.
  auto settings = readValidatedCaseRedactionSettings(guard.workspaceRoot);
  if (!settings.ok()) return Error::Wrap("发送前重新核验脱敏设置", settings.error());
  if (settings->settings.enabled != guard.redactionEnabled) {
    return Error::New("程序化脱敏设置已变化，请重新从文书写作面板准备本次写作");
  }
  if (guard.redactionEnabled) {
    // Arming proved only the state of that moment: a material or copy changed since then gives
    // another digest or fails this rebuild.
    auto prepared = prepareDocumentWritingRedactedMaterials(guard.workspaceRoot);
    if (!prepared.ok()) return Error::Wrap("发送前重新核验脱敏副本", prepared.error());
    if (ToLowerASCII(prepared->SHA256) != ToLowerASCII(guard.snapshotSHA256)) {
      return Error::New("案件材料快照已变化，请重新从文书写作面板准备本次写作");
    }
    VUSK_TRY(checkCaseLeftInClearStill(guard.leftInClearAccepted,
                                       caseRedactionLeftInClearNotice(prepared->Content, guard.workspaceRoot)));
  }
  // This runs with redaction on or off. Arming already found the bundle exactly once in the
  // prompt, so a matching digest makes a second count unnecessary.
  if (promptSHA256(text) != guard.promptSHA256) return Error::New("文书写作请求已被修改，请回到文书写作面板重新准备");
  return Ok();
}

// Each handler captures its own copy of deps, since the parameter is gone once registration
// returns.
void RegisterDocumentWritingMethods(BoundMethods& m, DocumentWritingDeps deps) {
  // (workspace root) -> {content, fileCount, sha256}
  m.Register("PrepareDocumentWritingRedactedMaterials", [deps](const json::Value& args) -> Result<json::Value> {
    const PreparedDocumentWritingMaterials prepared =
        VUSK_TRY(PrepareDocumentWritingRedactedMaterials(deps.session, TextArg(args, 0)));
    json::Value out = preparedDocumentWritingMaterialsJSON(prepared);
    // Told before it goes: what of the bundle the model will read in clear.
    const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps.session, TextArg(args, 0)));
    out.update(caseRedactionLeftInClearJSON(prepared.Content, access.Root));
    return out;
  });
  // (tab id, workspace root, redaction on, snapshot digest, prompt, her answer to what stays in
  // clear: {answer, notice}, needed only when something does)
  m.Register("ArmDocumentWritingSubmission", [deps](const json::Value& args) -> Result<json::Value> {
    // Anything but a JSON true counts as off, even the string "true". With redaction on in the
    // case, such a call is then refused as a changed setting, not armed unprotected.
    const bool redaction = args.size() > 2 && args[2].is_boolean() && args[2].get<bool>();
    VUSK_TRY(ArmDocumentWritingSubmission(deps, TextArg(args, 0), TextArg(args, 1), redaction, TextArg(args, 3),
                                          TextArg(args, 4), caseLeftInClearChoiceArg(args, 5)));
    return json::Value();
  });
}

}  // namespace vusk::desktop
