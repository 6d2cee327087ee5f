// Entry of the terminal program: the dispatcher does the rest.
#include <string>
#include <vector>

#include "internal/cli/entry.h"
#include "internal/cli/terminal_io.h"

int main(int argc, char** argv) {
  vusk::cli::holdStandardStreams();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vusk::cli::Run(args, VUSK_VERSION);
}
