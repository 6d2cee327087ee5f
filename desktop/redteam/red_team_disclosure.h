// The outbound disclosure of a red-team run: before any case data leaves the machine the lawyer
// is shown exactly what goes where (endpoint, route, data-handling terms, bundle digests,
// redaction state with, of a redacted bundle, the findings that stay in clear by name as
// "leftInClear" and "leftInClearNotice", cost cap) as a hashed manifest. The program keeps a
// private record of it for 10 minutes, at most one per case, dropped at every tab, sign-in or
// shutdown invalidation; the start takes her answer to what stays in clear (red_team_run.h).
//
//   auto manifest = VUSK_TRY(disclosures.Prepare(request));   // bound "PrepareRedTeamDisclosure"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/bridge.h"
#include "desktop/redteam/red_team_control.h"
#include "desktop/redteam/red_team_materials.h"
#include "desktop/redteam/red_team_runner.h"

namespace vusk::desktop {

struct PrepareRedTeamDisclosureRequest {
  std::string WorkspaceRoot;
  std::string ModelRef;
  std::string CurrentPartyRole;
  std::string OpponentRole;
  std::vector<std::string> IssueIDs;
  std::string IssueSummary;
};
Result<PrepareRedTeamDisclosureRequest> DisclosureRequestFromJSON(const json::Value& value);

struct RedTeamDisclosureRecord {
  redTeamAccessLease Lease;
  json::Value Manifest;  // exactly what the interface received
  std::string DisclosureID;
  std::string ExpiresAt;
  std::string PrivateProxyURL;
  std::string ModelRef;
  std::string CurrentPartyRole;
  std::string OpponentRole;
  std::vector<std::string> IssueIDs;
  std::string IssueSummary;
  std::string CredentialBinding;
  bool Consumed = false;
  redteam::ControlBinding Control;
  // The notice of what stays in clear that the lawyer accepted at the start ("" for none).
  std::string LeftInClearAccepted;
};

// The manifest's `sha256`: the canonical hash of the manifest with `sha256` empty.
Result<std::string> RedTeamDisclosureHash(json::Value manifest);

class RedTeamDisclosures {
 public:
  RedTeamDisclosures(RedTeamState& state, const AuthSession& session, RedTeamControlSettings settings);

  Result<json::Value> Prepare(const PrepareRedTeamDisclosureRequest& request);
  // A pending (not consumed, not expired) record; for run start and tests.
  std::optional<RedTeamDisclosureRecord> Pending(const std::string& disclosure_id) const;
  // Marks the pending record used once and returns its copy: the confirmations must be given,
  // the digest and folder match, and the record not expired at `now`. A refused confirmation
  // leaves the record usable.
  Result<RedTeamDisclosureRecord> Consume(const std::string& disclosure_id, const std::string& workspace_root,
                                          const std::string& digest, bool civil_commercial, bool external_send,
                                          bool unknown_risk, SystemTime now);
  const RedTeamControlSettings& Settings() const { return settings_; }
  // Under the red-team lock: drops the case's disclosures (its red-team data were deleted).
  void DropCaseLocked(const ownedProjectAccess& access);

 private:
  RedTeamState& state_;
  const AuthSession& session_;
  RedTeamControlSettings settings_;
  std::map<std::string, RedTeamDisclosureRecord> records_;  // guarded by state_.Mu()
};

void RegisterRedTeamMethods(BoundMethods& methods, RedTeamDisclosures& disclosures);

}  // namespace vusk::desktop
