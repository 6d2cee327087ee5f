// `vusk setup [path]` and `vusk init`. On a terminal the set-up wizard asks for the interface
// language, the providers and models to enable and their API keys, then saves the configuration
// (through the checked edit path, so a file that does not load is never overwritten) and the keys
// (into the credentials file, 0600). Without a terminal it writes the built-in defaults, and
// never over an existing file. Keys are typed with echo off and never printed.
//
//   return vusk::cli::setupConfig(args);  // the exit code
#pragma once

#include <string>
#include <vector>

#include "internal/chat/box.h"
#include "internal/cli/setup_console.h"
#include "internal/config/config.h"

namespace vusk::cli {

struct setupTargets {
  std::string config;  // the configuration file to write
  std::string env;     // the user credentials file
};

// The exit code: 0 for success or keeping an existing file, 1 for a refusal, a cancellation or
// a write failure.
int setupConfig(const std::vector<std::string>& args);
// The same on a given console; `interactive` stands for a terminal on both ends.
int setupConfigOn(const setupConsole& con, const std::vector<std::string>& args, bool interactive);
// `vusk init`: the hint on how project memory is made; 0.
int initHint();

// The user file ("vusk.toml" without a home); `--local`/`-l` means vusk.toml; any other
// argument is the path; the last one wins.
setupTargets resolveSetupTargets(const std::vector<std::string>& args);
// Yes only for "y" or "Y".
bool confirmReconfigureExistingConfig(const setupConsole& con, const std::string& path);
int writeDefaultConfig(const setupConsole& con, const std::string& path);
// The wizard: 0 when everything was saved, 1 otherwise.
int interactiveSetup(const setupConsole& con, const std::string& config_path,
                     const std::string& env_path);
// "en" or "zh", or the menu's error.
Result<std::string> selectLanguage(const setupConsole& con);
// "NAME=key" lines, one per distinct key variable, in the order of the entries naming them.
std::vector<std::string> configureKeys(const setupConsole& con,
                                       const std::vector<config::ProviderEntry>& entries);

}  // namespace vusk::cli
