// The chat sessions' controllers, built by the assembly: the gateway's ControllerBuilder.
#pragma once

#include "internal/bot/message.h"

namespace vusk::botruntime {

// Each chat's controller from boot::Build with the request's model, steps, workspace, session
// folder, approval time-out and sink, and a required key.
bot::ControllerBuilder AssemblyControllerBuilder();

}  // namespace vusk::botruntime
