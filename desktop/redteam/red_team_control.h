// Whether the signed control policy allows a red-team run now, for a concrete case, account and
// model route, and under which policy entry: the policy file beside config.toml is verified with
// the key built into the program, compared with the build's source commit, recorded in the
// control ledger (no rollback), its allocation checked, and bound to the route and the account.
// Routes through the makers' gateway are refused. Every refusal is the one control error.
//
//   auto binding = VUSK_TRY(ResolveRedTeamControl(lease, route.Endpoint, route.Route, true));
#pragma once

#include <string>
#include <string_view>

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
                                                      const RedTeamRouteDisclosure& route, bool redaction_enabled);

struct RedTeamControlStatus {
  bool Available = false;
  bool Halted = true;
};

}  // namespace vusk::desktop
