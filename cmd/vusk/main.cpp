// Entry of the terminal program. Until the command dispatcher exists, only the version, config,
// doctor, upgrade, setup, init and bot commands are understood.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/config_command.h"
#include "internal/cli/doctor_command.h"
#include "internal/cli/setup.h"
#include "internal/cli/theme.h"
#include "internal/cli/upgrade.h"

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (argc == 2 && (command == "version" || command == "-v" || command == "--version")) {
    std::printf("vusk %s\n", VUSK_VERSION);
    return 0;
  }
  std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  if (command == "config") return vusk::cli::configCommand(rest);
  if (command == "doctor") return vusk::cli::doctorCommand(rest, VUSK_VERSION);
  if (command == "setup") {
    vusk::cli::setColorEnabled(vusk::cli::detectColor());
    return vusk::cli::setupConfig(rest);
  }
  if (command == "init") return vusk::cli::initHint();
  if (command == "upgrade" || command == "update")
    return vusk::cli::upgradeCommand(rest, VUSK_VERSION);
  std::fprintf(stderr, "vusk: unknown command%s%s\n", argc > 1 ? " " : "", argc > 1 ? argv[1] : "");
  return 2;
}
