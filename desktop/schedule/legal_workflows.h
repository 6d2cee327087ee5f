// Legal workflows: four ready-made requests about the current case (intake, evidence plan,
// deadline review, hearing preparation) that the page cannot send as free text. A preparation
// builds a bounded snapshot of the case's documents, parties, analyses and deadlines, hashes it,
// writes the prompt around it and records the run in the case's legal-workflow store; arming
// binds the tab's next send to it, and the send is checked again: same case and tab, redaction
// still off, same case data, same schedule revision, the recorded hashes. Any change refuses it.
//
//   LegalWorkflowPreparation p = VUSK_TRY(workflows.PrepareLegalWorkflowPreset(root, "case-intake", rev));
//   VUSK_TRY(workflows.ArmLegalWorkflowSubmission(tab_id, root, p));
#pragma once

#include <string>

#include "desktop/account/submission_guard.h"
#include "desktop/cases/case_domain.h"
#include "desktop/schedule/legal_schedule_app.h"
#include "desktop/tabs/tab_registry.h"

namespace vusk::desktop {

inline constexpr char kLegalWorkflowPurpose[] = "legal-workflow";

struct LegalWorkflowPreparation {
  std::string RunID, PresetID, Prompt, SnapshotSHA256;
  uint64_t CaseRevision = 0, SourceScheduleRevision = 0, DomainRevision = 0;
  std::string PreparedAt;
};
json::Value legalWorkflowPreparationJSON(const LegalWorkflowPreparation& p);
Result<LegalWorkflowPreparation> decodeLegalWorkflowPreparation(const json::Value& v);

// A text trimmed and cut to n code points, "…" appended when cut.
std::string truncateLegalWorkflowText(std::string_view text, size_t n);

struct LegalWorkflowDeps {
  LegalSchedules& schedules;
  TabRegistry& tabs;
  SubmissionGuardStore& guards;
  completedCaseMaterialsLister listMaterials;
};

class LegalWorkflows {
 public:
  explicit LegalWorkflows(LegalWorkflowDeps deps) : deps_(std::move(deps)) {}

  Result<json::Value> ListLegalWorkflowPresets(const std::string& root);
  Result<LegalWorkflowPreparation> PrepareLegalWorkflowPreset(const std::string& root, const std::string& preset,
                                                              uint64_t expected);
  Status ArmLegalWorkflowSubmission(const std::string& tab_id, const std::string& root,
                                    const LegalWorkflowPreparation& p);
  // The check of a tab armed for a legal workflow, with the prompt actually being sent.
  Status verifyLegalWorkflowSubmission(const std::string& tab_id, const std::string& prompt,
                                       const documentWritingSubmissionGuard& guard);

 private:
  Status verifyLegalWorkflowPreparation(const std::string& tab_id, const ownedProjectAccess& access,
                                        const LegalWorkflowPreparation& p);
  Result<CaseDomainSnapshot> rebuild(const ownedProjectAccess& access, const std::string& root);

  LegalWorkflowDeps deps_;
};

// ListLegalWorkflowPresets, PrepareLegalWorkflowPreset and ArmLegalWorkflowSubmission.
void RegisterLegalWorkflowMethods(BoundMethods& m, LegalWorkflows& workflows);

}  // namespace vusk::desktop
