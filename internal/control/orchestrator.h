// Helpers of the turn orchestrator (orchestrator.cpp), the part of the controller that runs
// user turns: the billing identifier that stamps every model request of a turn, and the texts
// of the plan hand-off.
//
//   std::string id = control::NewTurnBillingID(control::SystemRandom);  // "t-" + 32 hex digits
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/ports.h"
#include "internal/provider/message.h"

namespace vusk::control {

// The tool name under which the user is asked to approve a plan.
inline constexpr std::string_view kPlanApprovalTool = "exit_plan_mode";

// The last assistant answer that is not blank; "" when there is none.
std::string LastAssistantText(const std::vector<provider::Message>& history);

// "t-" and 32 lower-case hexadecimal digits of 16 random bytes; "" when the source fails.
std::string NewTurnBillingID(const RandomSource& random);

}  // namespace vusk::control
