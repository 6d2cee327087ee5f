// The two build settings of red-team runs, compiled into this one object so that changing them
// rebuilds nothing else.
#include "internal/redteam/control.h"

#ifndef VUSK_RED_TEAM_CONTROL_KEY
#define VUSK_RED_TEAM_CONTROL_KEY ""
#endif
#ifndef VUSK_RED_TEAM_SOURCE_COMMIT
#define VUSK_RED_TEAM_SOURCE_COMMIT ""
#endif

namespace vusk::redteam {

std::string_view ControlVerificationKey() { return VUSK_RED_TEAM_CONTROL_KEY; }
std::string_view ExpectedSourceCommit() { return VUSK_RED_TEAM_SOURCE_COMMIT; }

}  // namespace vusk::redteam
