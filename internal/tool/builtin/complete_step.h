// The step completion tool: the model signs off ONE step of an approved plan with evidence, and
// the tool checks that evidence against what really happened (the turn's evidence ledger, the
// conversation transcript, the latest to-do list and the project's checks) before accepting it.
#pragma once

#include "internal/tool/tool.h"

namespace vusk::builtin {

tool::ToolPtr NewCompleteStep();

}  // namespace vusk::builtin
