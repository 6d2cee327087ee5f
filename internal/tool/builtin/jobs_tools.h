// The tools that follow background jobs: `bash_output` reads what a job printed since the last
// look, `kill_shell` stops a job, `wait` blocks until jobs finish and returns their results.
// They hold no state: each call takes the job manager and the session from its call context and
// sees only that session's jobs (a call of no session sees only the jobs of no session).
#pragma once

#include "internal/tool/tool.h"

namespace vusk::builtin {

tool::ToolPtr NewBashOutput();
tool::ToolPtr NewKillShell();
tool::ToolPtr NewWait();

}  // namespace vusk::builtin
