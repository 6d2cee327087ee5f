// The sandbox one shell command runs in: the tool's own settings, and while a case of this
// computer has its redaction on and is not this conversation's, that case's folders hidden. Read
// again at every command, so a case switched on mid-turn is hidden from the next command, in
// every conversation of the process (a tab's, a bot's). Where she switched the sandbox off, such
// a command runs in one all the same: unsandboxed, it could read the case and send it out.
//
//   sandbox::Spec spec = VUSK_TRY(CommandSandbox(o_.sb, o_.workDir, sandbox::Available));
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::builtin {

// `configured` with the folders of the process's redacted cases (outbound::ProcessRedactedCases)
// hidden, but for the case that holds `work_dir`; enforced whenever one is hidden, and
// outbound::kShellNeedsSandboxText when the runner cannot start for a command she let run
// unsandboxed (`runner_available` is asked only then).
Result<sandbox::Spec> CommandSandbox(const sandbox::Spec& configured, const std::string& work_dir,
                                     const std::function<bool()>& runner_available);

}  // namespace vusk::builtin
