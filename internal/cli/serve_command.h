// `vusk serve`: one session controller on an HTTP address with an event stream, for the desktop
// program's tabs and for a browser. Settles the access mode, builds the controller, prints the
// start lines and serves until SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

namespace vusk::cli {

// The exit code: 0 after a stop by signal, 1 for a failure, 2 for a usage error.
int serveCommand(const std::vector<std::string>& args);

}  // namespace vusk::cli
