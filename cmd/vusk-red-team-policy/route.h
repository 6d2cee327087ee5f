// `vusk-red-team-policy route`: what a manifest needs to let one lawyer run the red team with her
// configured model, computed as the program computes it on her machine.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/redteam/control_ledger.h"

namespace vusk::redteampolicy {

// The newest policy the program of this user on this machine has seen (its control ledger's
// head): none before the first, or when the program never ran here.
Result<std::optional<redteam::ControlPolicyHead>> SeenPolicyHead();

// Prints the participant hash of the account `user_id` at the identity service the program signs
// in with, and the provider kind, model, endpoint and route digests of the default model of
// `case_root`'s configuration (empty: the user's own), and the revision a new manifest must pass;
// 0, or 1 with the reason on standard error.
int PrintRoute(const std::string& user_id, const std::string& case_root);

}  // namespace vusk::redteampolicy
