// Entry of the terminal program: the dispatcher does the rest.
#include <malloc.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/stop_signals.h"
#include "internal/cli/entry.h"
#include "internal/cli/terminal_io.h"
#include "internal/loginpath/loginpath.h"

VUSK_BLOCK_STOP_SIGNALS_BEFORE_LIBRARIES();

int main(int argc, char** argv) {
  // Before any library can start a thread: every thread inherits the blocked mask.
  vusk::BlockStopSignals();
  // A probe of the login shell's search path that a run started in the background.
  if (argc == 2 && std::string_view(argv[1]) == vusk::loginpath::kRefreshArgument) {
    return vusk::loginpath::RunBackgroundRefresh(3);
  }
  // A request's texts (the tool schemas, the conversation) are a few hundred kilobytes, built and
  // freed every step. With the allocator's defaults each big one is a fresh mapping and the freed
  // top of the heap goes back to the system, so every step faults the same pages in again; kept,
  // they are reused (a few megabytes at most are held back).
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  vusk::cli::holdStandardStreams();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vusk::cli::Run(args, VUSK_VERSION);
}
