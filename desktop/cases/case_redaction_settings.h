// A case's programmatic-redaction switch, kept in "案件材料/.redaction-settings.json". While it is
// on, parsed material leaves the machine only as audited redacted copies; every feature that
// hands material onwards reads the switch here and notices a change between preparing and
// sending through the revision, which grows by one with every change.
//
//   auto [settings, present] = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned));
//   auto unlock = lockCaseRedactionPrivacyGate(access.Root);   // gate first, then the settings lock
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "desktop/account/project_access.h"
#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/caseregister/settings.h"

namespace vusk::desktop {

// The file's form is the engine's (internal/caseregister/settings.h), read alike by the terminal
// program's conversations.
using caseregister::kCaseRedactionPolicy;
using caseregister::kCaseRedactionSettingsFile;
using caseregister::kMaxCaseRedactionSettingsBytes;

// The switch as the engine reads it, and what a change answers beside it.
struct CaseRedactionSettings : caseregister::Settings {
  std::string activityWarning;  // only in the answer of a change whose timeline entry failed
};

// The label the lawyer reads for one of the redaction types; empty for any other text.
std::string_view caseRedactionTypeLabel(std::string_view type);

json::Value caseRedactionSettingsJSON(const CaseRedactionSettings& s);

struct caseRedactionSettingsRead {
  CaseRedactionSettings settings;
  bool present = false;
};

// "读取脱敏设置: %w" when the file cannot be read; "脱敏设置文件损坏" for another policy.
Result<caseRedactionSettingsRead> readCaseRedactionSettingsPinnedWithPresence(const pinnedCaseMaterialRoot& pinned);

struct validatedCaseRedactionSettings {
  std::string root;  // the pinned root's real path
  CaseRedactionSettings settings;
};
// Opens the registered case, reads its settings and closes it again.
Result<validatedCaseRedactionSettings> readValidatedCaseRedactionSettings(const std::string& root);

// Serialises everything that depends on one case's switch staying put. The returned function
// unlocks and must be called exactly once.
std::function<void()> lockCaseRedactionPrivacyGate(std::string_view root);

// Held while the switch of any case changes; taken after a case's gate, never before it.
std::mutex& caseRedactionSettingsMu();

// The bound methods' work: the settings now in force, and a change of the switch with its
// revision and one timeline entry.
Result<CaseRedactionSettings> getCaseRedactionSettings(const AuthSession& session, std::string_view workspace_root);
Result<CaseRedactionSettings> setCaseRedactionEnabled(const AuthSession& session, std::string_view workspace_root,
                                                      bool enabled);
Result<CaseRedactionSettings> setCaseRedactionCaseNumbers(const AuthSession& session, std::string_view workspace_root,
                                                          bool redact);
Result<CaseRedactionSettings> setCaseRedactionCommandNetwork(const AuthSession& session, std::string_view workspace_root,
                                                             bool allow);

}  // namespace vusk::desktop
