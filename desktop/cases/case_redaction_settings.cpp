#include "desktop/cases/case_redaction_settings.h"

#include <limits>
#include <map>
#include <memory>

#include "desktop/cases/case_activity_timeline.h"
#include "desktop/cases/case_private_json.h"
#include "internal/caseregister/settings.h"
#include "internal/caseregister/register.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

constexpr char kUnavailable[] = "本机案件当前不可用";

Result<ownedProjectAccess> Require(const AuthSession& session, std::string_view root) {
  auto access = requireOwnedProject(session, root);
  if (!access.ok()) return Error::New(kUnavailable);
  return access;
}

Status Revalidate(const AuthSession& session, const ownedProjectAccess& access) {
  if (!revalidateOwnedProject(session, access).ok()) return Error::New(kUnavailable);
  return Ok();
}

}  // namespace

std::string_view caseRedactionTypeLabel(std::string_view type) { return caseregister::TypeLabel(type); }

json::Value caseRedactionSettingsJSON(const CaseRedactionSettings& s) {
  json::Value v = {{"enabled", s.enabled}, {"policy", s.policy}, {"revision", s.revision}};
  if (s.redactCaseNumbers) v["redactCaseNumbers"] = true;
  if (s.commandNetwork) v["commandNetwork"] = true;
  if (!s.activityWarning.empty()) v["activityWarning"] = s.activityWarning;
  return v;
}

Result<caseRedactionSettingsRead> readCaseRedactionSettingsPinnedWithPresence(const pinnedCaseMaterialRoot& pinned) {
  caseRedactionSettingsRead out;
  auto present = readCasePrivateJSONPinned(
      pinned, kCaseRedactionSettingsFile, kMaxCaseRedactionSettingsBytes, [&](const json::Value& v) -> Status {
        static_cast<caseregister::Settings&>(out.settings) = VUSK_TRY(caseregister::SettingsFromJSON(v));
        return Ok();
      });
  if (!present.ok()) return Error::New("读取脱敏设置: " + present.error().Text());
  out.present = *present;
  if (out.present && out.settings.policy != kCaseRedactionPolicy) return Error::New(std::string(caseregister::kDamagedSettings));
  return out;
}

Result<validatedCaseRedactionSettings> readValidatedCaseRedactionSettings(const std::string& root) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(root));
  caseRedactionSettingsRead read = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned));
  return validatedCaseRedactionSettings{.root = pinned.path(), .settings = read.settings};
}

std::function<void()> lockCaseRedactionPrivacyGate(std::string_view root) {
  static std::mutex map_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> gates;  // kept for the process's life
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(map_mu);
    auto& slot = gates[fileutil::CleanPath(root)];
    if (!slot) slot = std::make_shared<std::mutex>();
    gate = slot;
  }
  gate->lock();
  return [gate] { gate->unlock(); };
}

std::mutex& caseRedactionSettingsMu() {
  static std::mutex mu;
  return mu;
}

Result<CaseRedactionSettings> getCaseRedactionSettings(const AuthSession& session, std::string_view workspace_root) {
  const ownedProjectAccess access = VUSK_TRY(Require(session, workspace_root));
  VUSK_TRY(Revalidate(session, access));
  validatedCaseRedactionSettings read = VUSK_TRY(readValidatedCaseRedactionSettings(access.Root));
  VUSK_TRY(Revalidate(session, access));
  return read.settings;
}

namespace {

// One change of the settings under the case's gate: a new revision and one timeline entry.
Result<CaseRedactionSettings> ChangeSettings(const AuthSession& session, std::string_view workspace_root,
                                             const std::function<bool(CaseRedactionSettings&)>& change,
                                             std::string_view action, std::string_view title) {
  const ownedProjectAccess access = VUSK_TRY(Require(session, workspace_root));
  VUSK_TRY(Revalidate(session, access));
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  const std::function<void()> unlock_gate = lockCaseRedactionPrivacyGate(access.Root);
  struct gateRelease {
    const std::function<void()>& unlock;
    ~gateRelease() { unlock(); }
  } gate_release{unlock_gate};
  std::lock_guard settings_lock(caseRedactionSettingsMu());  // released before the gate

  const CaseRedactionSettings current = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned)).settings;
  VUSK_TRY(Revalidate(session, access));
  CaseRedactionSettings next = current;
  if (!change(next)) return current;
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, "案件材料"));
  if (current.revision == std::numeric_limits<uint64_t>::max()) return Error::New("脱敏设置版本已达安全上限");
  next.revision = current.revision + 1;
  VUSK_TRY(Revalidate(session, access));
  VUSK_TRY(writeCasePrivateJSONPinned(pinned, kCaseRedactionSettingsFile, kMaxCaseRedactionSettingsBytes,
                                      caseRedactionSettingsJSON(next)));
  VUSK_TRY(Revalidate(session, access));
  if (!appendOwnedCaseActivityEvent(session, access, "redaction", std::string(action), "settings", std::string(title),
                                    "律师在本机明确调整了案件脱敏状态")
           .ok()) {
    next.activityWarning = "脱敏设置已保存，但本机案件活动记录写入失败";
  }
  VUSK_TRY(Revalidate(session, access));
  return next;
}

}  // namespace

Result<CaseRedactionSettings> setCaseRedactionEnabled(const AuthSession& session, std::string_view workspace_root,
                                                      bool enabled) {
  return ChangeSettings(
      session, workspace_root,
      [&](CaseRedactionSettings& s) {
        if (s.enabled == enabled) return false;
        s.enabled = enabled;
        return true;
      },
      enabled ? "enabled" : "disabled", enabled ? "程序化脱敏已开启" : "程序化脱敏已关闭");
}

Result<CaseRedactionSettings> setCaseRedactionCaseNumbers(const AuthSession& session, std::string_view workspace_root,
                                                          bool redact) {
  return ChangeSettings(
      session, workspace_root,
      [&](CaseRedactionSettings& s) {
        if (s.redactCaseNumbers == redact) return false;
        s.redactCaseNumbers = redact;
        return true;
      },
      redact ? "enabled" : "disabled", redact ? "案号发送给模型前一并脱敏" : "案号恢复按原文发送");
}

Result<CaseRedactionSettings> setCaseRedactionCommandNetwork(const AuthSession& session, std::string_view workspace_root,
                                                             bool allow) {
  return ChangeSettings(
      session, workspace_root,
      [&](CaseRedactionSettings& s) {
        if (s.commandNetwork == allow) return false;
        s.commandNetwork = allow;
        return true;
      },
      allow ? "enabled" : "disabled", allow ? "本案会话中的命令允许联网" : "本案会话中的命令恢复断网运行");
}

}  // namespace vusk::desktop
