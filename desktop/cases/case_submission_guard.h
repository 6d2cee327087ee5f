// Arming a protected prompt for one tab: every case panel (case analysis, document writing, ...)
// stores its guard through here, so a guard is only ever bound to a tab that works in that very
// case, under the redaction switch the prompt was prepared with, for the account that owns it.
#pragma once

#include <string_view>

#include "desktop/account/auth_session.h"
#include "desktop/account/submission_guard.h"
#include "internal/base/error.h"

namespace vusk::desktop {

class TabRegistry;

// The caller fills the purpose, the flags and the digests; this fills `workspaceRoot` (the
// case's real path) and `ownedAccess`, and replaces any guard the tab had.
Status armCaseSubmissionGuard(const AuthSession& session, TabRegistry& tabs, SubmissionGuardStore& guards,
                              std::string_view tab_id, std::string_view root, documentWritingSubmissionGuard guard);

}  // namespace vusk::desktop
