// The to-do list tool: the model keeps the complete task list of the current work in every call.
// It refuses a completion that no successful complete_step of the turn signed off.
#pragma once

#include "internal/tool/tool.h"

namespace vusk::builtin {

tool::ToolPtr NewTodoWrite();

}  // namespace vusk::builtin
