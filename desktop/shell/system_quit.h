// The system-quit flag: set when the system itself asks the program to end (SIGTERM, the session
// manager's end of session), so that the close hook lets the quit through instead of hiding the
// window. Set from any thread; read and cleared in one exchange, so one request is consumed by
// exactly one close.
#pragma once

#include <functional>

namespace vusk::desktop {

void markSystemQuitRequested();
bool consumeSystemQuitRequested();

// Runs `install` the first time only, for the life of the process (the window layer passes the
// function that connects the signal and the session manager).
void installSystemQuitHook(const std::function<void()>& install);

}  // namespace vusk::desktop
