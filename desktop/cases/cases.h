// Case creation at a granted parent folder: the folder, its standard layout, the case profile
// and registry entry, the claim for the account, the main topic "案件主会话", the reveal and the
// opened main conversation, each step recorded in the creation journal so that a failed or
// interrupted creation is continued by the next attempt with the same name and never adopts a
// folder it did not make. The grant is re-validated before and after every irreversible step.
// A completed creation records the new folder as trusted; a failed one records nothing.
//
//   CaseOperations cases(grants, session, {.createTopic = ..., .openMainConversation = ...});
//   json::Value tab = VUSK_TRY(cases.CreateCaseAtWithGrant(grant_id, "张三诉李四"));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/cases/project_claim.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class BoundMethods;

inline constexpr std::string_view kCaseMainTopicTitle = "案件主会话";

// A case folder's topics as the topics feature keeps them: its topic files and CreateTopic. The
// App fills them; the case package itself does not know the tabs.
struct CaseTopicFiles {
  std::function<std::string()> newTopicId;
  std::function<std::string(const std::string& root, const std::string& topic)> title;
  std::function<int64_t(const std::string& root, const std::string& topic)> createdAt;
  // The title with source `manual`, so automatic titling leaves it alone.
  std::function<Status(const std::string& root, const std::string& topic, const std::string& title)> setManualTitle;
  std::function<Status(const std::string& root, const std::string& topic, int64_t millis)> setCreatedAt;
  // The topic's open tabs and session files show its new title.
  std::function<void(const std::string& root, const std::string& topic, const std::string& title)> announceTitle;
  // A new topic of a visible owned project (root, title) -> its identifier.
  std::function<Result<std::string>(const std::string& root, const std::string& title)> createTopic;
  // The topics the case folder's own title files name, oldest first (unset: none).
  std::function<std::vector<std::string>(const std::string& root)> folderTopics;
};

// The case's main topic among its registry entry's: the recorded one, else the first titled
// "案件主会话" (made by an attempt that stopped before recording it), else the last. An entry
// without topics (the folder newly registered in this profile) takes the folder's own oldest
// topic titled "案件主会话", so a case registered in two profiles keeps one main conversation.
// "" for none.
std::string chooseCaseMainTopic(const CaseTopicFiles& files, const std::string& root, std::string_view recorded,
                                const std::vector<std::string>& topics);

// What the App's case operations take from its options (tests fill them).
struct CaseAppHooks {
  // `caseFolderGrantPicker`: replaces the native folder dialog.
  std::function<Result<std::string>(std::string_view purpose)> caseFolderGrantPicker;
  // Also called from the grant table's expiry thread: a test's clock must be safe to share.
  std::function<std::chrono::system_clock::time_point()> caseFolderGrantNow;
  std::function<Status(std::string_view stage)> stageHook;
  std::function<Status(std::string_view step)> irreversibleHook;
  std::string trustHome;
  // The materials store's listing of a case's completed materials (case_domain.h).
  std::function<Result<struct completedCaseMaterials>(const std::string& root)> listCompletedCaseMaterials;
  // The task store's events for the activity timeline (case_activity_timeline.h,
  // CaseActivitySources::taskEvents).
  std::function<Result<std::vector<json::Value>>(const std::string& root)> readCaseTaskEvents;
  // The verified redacted copies of a case (case_analysis.h), at most `budget` bytes of copies
  // (kRedactedPromptBudget for what goes into one prompt, kRedactedSearchBudget for a search over
  // them); unset: a case with programmatic redaction on cannot be analysed or researched.
  std::function<Result<struct caseRedactedWritingMaterials>(const std::string& root, int64_t budget)>
      redactedWritingMaterials;
  // What of a redacted bundle of the case the model would read in clear, as
  // {"leftInClear", "leftInClearNotice"} (case_redaction_outbound.h); unset: nothing is said.
  std::function<json::Value(std::string_view bundle, const std::string& root)> leftInClear;
};

inline constexpr int64_t kRedactedPromptBudget = 1 << 20;
inline constexpr int64_t kRedactedSearchBudget = 64 << 20;

// Case sources that hold nothing: no completed materials and no redacted copies, so the case
// page, the domain snapshot and the analysis see an empty list instead of failing. main starts
// from them and sets the materials store's listing and copies; tests give their own.
CaseAppHooks caseSourcesWithoutMaterials();
// The names of the case sources left unset (the App logs them at start: an unset source fails
// every call that needs it).
std::vector<std::string> unsetCaseSources(const CaseAppHooks& hooks);

class CaseOperations {
 public:
  struct Options {
    CaseTopicFiles topics;
    // Opens the case's main conversation on that topic and returns the tab's record.
    std::function<Result<json::Value>(const std::string& root, const std::string& topic_id)> openMainConversation;
    // Tests: told each stage reached ("after_mkdir", "after_layout", ...) and each irreversible
    // step before it is taken ("create_mkdir", "create_claim"); an error stops the creation there.
    std::function<Status(std::string_view stage)> stageHook;
    std::function<Status(std::string_view step)> irreversibleHook;
    // The trust record's home (tests); empty: the program's.
    std::string trustHome;
    // Whether a copied folder's case tasks carry collaboration state (the task store's check):
    // a reason code, or "" when a copy is safe. Unset: caseTasksCopyBlockedReason.
    std::function<std::string(const std::string& folder)> copySafety;
  };
  CaseOperations(CaseFolderGrants& grants, const AuthSession& session, Options options)
      : grants_(grants), session_(session), options_(std::move(options)) {}

  Result<json::Value> CreateCaseAtWithGrant(std::string_view grant_id, std::string_view name);
  // {"kind": "opened", "tab": ...} or {"kind": "identity_conflict", "inspection": ...}.
  Result<json::Value> RegisterExistingCaseFolderWithGrant(std::string_view name, std::string_view grant_id);
  Result<json::Value> InspectCaseIdentityConflict(std::string_view name, std::string_view grant_id);
  // {"action": ..., "tab": ...}.
  Result<json::Value> ResolveCaseIdentityConflict(std::string_view name, std::string_view grant_id,
                                                  std::string_view action, std::string_view expected_case_id,
                                                  std::string_view fingerprint);

  // The case's main conversation: its recorded main topic, else one adopted or created.
  Result<json::Value> OpenCaseMainConversation(const std::string& root);
  // The registry entry's title; the profile's label stays.
  Status RenameCase(const std::string& root, const std::string& name);

  // caseOpenMu: creations, registrations, identity resolutions and main conversations, one at a time.
  std::mutex& caseOpenMu() { return caseOpenMu_; }

 private:
  Result<json::Value> createLocked(const CaseFolderGrantPtr& grant, const std::string& name);
  Result<std::string> ensureMainTopic(const CaseFolderGrantPtr& grant, const struct caseFolderCreationRecord& record);

  Result<json::Value> openCaseMainConversationLocked(const std::string& root);
  Result<struct CaseIdentityInspection> inspectAndRemember(const std::string& name, const CaseFolderGrantPtr& grant);
  Result<struct CaseIdentityInspection> inspectWithGrant(const std::string& name, const CaseFolderGrantPtr& grant);
  Result<json::Value> resolveLocked(const CaseFolderGrantPtr& grant, const std::string& name, std::string_view action,
                                    const std::string& expected, const std::string& fingerprint);
  void trust(const std::string& root);

  CaseFolderGrants& grants_;
  const AuthSession& session_;
  Options options_;
  std::mutex caseOpenMu_;
};

// PickCaseParentFolderGrant, PickExistingCaseFolderGrant, CancelCaseFolderGrant, CreateCaseAtWithGrant,
// RegisterExistingCaseFolderWithGrant, InspectCaseIdentityConflict, ResolveCaseIdentityConflict,
// GetCaseDomainSnapshot, RebuildCaseDomain, OpenCaseMainConversation, RenameCase and the refusing
// path-taking entry points (CreateCase, CreateCaseAt, RegisterExistingCaseFolder, PickCaseParentFolder,
// PickExistingCaseFolder). The domain's reads list the materials through `hooks`.
void RegisterCaseMethods(BoundMethods& methods, CaseFolderGrants& grants, CaseOperations& cases,
                         const AuthSession& session, const CaseAppHooks& hooks);

}  // namespace vusk::desktop
