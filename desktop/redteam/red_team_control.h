// Whether the signed control policy allows a red-team run now, for a concrete case, account and
// model route, and under which policy entry: the policy file beside config.toml is verified with
// the key built into the program, compared with the build's source commit, recorded in the
// control ledger (no rollback), its allocation checked, and bound to the route and the account.
// Routes through the makers' gateway are refused. Every refusal is the one control error (its
// code), and it says what refused the run: its text is a fixed sentence for the lawyer (the
// policy sentence only for a policy that does not verify) and RedTeamControlRefusal names it.
//
//   auto binding = VUSK_TRY(ResolveRedTeamControl(settings, lease, route.Endpoint, route.Route, true, now));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/redteam/red_team_materials.h"
#include "desktop/redteam/red_team_runner.h"
#include "internal/redteam/control.h"
#include "internal/redteam/control_ledger.h"

namespace vusk::desktop {

// Where the policy and the ledger live and what the build expects; the program's own values by
// default (the directory of config.toml, the build settings). Tests give their own.
struct RedTeamControlSettings {
  std::string ConfigDir;
  std::string VerificationKey;
  std::string ExpectedSourceCommit;
  static RedTeamControlSettings FromBuild();
};

Result<redteam::ControlLedger> OpenRedTeamControlLedger(const RedTeamControlSettings& settings);

Result<redteam::ControlBinding> ResolveRedTeamControl(const RedTeamControlSettings& settings,
                                                      const redTeamAccessLease& lease,
                                                      const RedTeamResolvedEndpoint& endpoint,
                                                      const RedTeamRouteDisclosure& route, bool redaction_enabled,
                                                      SystemTime now);

// Why the policy refuses a run, one of: no_key, no_policy, empty, damaged, other_key, unverifiable,
// invalid, not_yet_valid, expired,
// other_build, rollback, not_authorized, redaction_off, route_unknown, ledger_unavailable, the ledger's halt reasons
// (operator_stop, cost_exceeded, request_limit_exceeded, cost_unknown, latency_or_interrupted, failure_threshold,
// clock_changed), and for a start budget_exhausted, attempts_exhausted, busy.
struct RedTeamControlRefusal : ErrorDetail {
  explicit RedTeamControlRefusal(std::string reason) : Reason(std::move(reason)) {}
  std::string Reason;
};
// A time as the lawyer's computer shows it: "2027-01-04 08:18".
std::string RedTeamLocalMinute(SystemTime t);

// The control error for `reason`: the one code, the lawyer's sentence (its {0}, {1} … filled
// from `args`: a local time, a revision), the reason attached.
Error RedTeamControlRefused(std::string reason, const std::vector<std::string>& args = {});
// The reason of a control refusal; "" when none is attached.
std::string RedTeamControlRefusalReason(const Error& err);
// True for the reasons that are the ledger's sticky halts of the allocation.
bool RedTeamControlHalt(std::string_view reason);

// Why the allocation of `binding` cannot take one more run now ("" when it can): what the
// ledger's Begin checks, said.
std::string RedTeamStartRefusal(const RedTeamControlSettings& settings, const redteam::ControlBinding& binding);

}  // namespace vusk::desktop
