// What a tool server entry will really run, in the form the user confirms: `${VAR}` expanded as
// its launch expands it, and the environment shown entry by entry. An `env` entry can replace
// the confirmed program without touching `command` (a `PATH` that finds a planted `npx` first,
// `LD_PRELOAD`, `NODE_OPTIONS=--require …`), so such entries are always shown in clear.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace vusk::installsource {

// Whether an environment entry changes which program runs or what it loads: the search path,
// the loader's variables, interpreter options and module paths, shell start files, and any
// variable naming a program (by its name, or a value that is a path to an executable).
bool SteersProgram(std::string_view key, std::string_view value);
// Whether an environment entry holds a secret in clear (a token, key or password, not a
// "${NAME}" reference).
bool IsSecretEnv(std::string_view key, std::string_view value);
// Whether a request header carries a secret (credentials, a token, a cookie) in clear.
bool IsSecretHeader(std::string_view name, std::string_view value);
// The value as a confirmation shows it: in clear when it steers the program, masked when its
// name or value looks like a secret, else in clear.
std::string ShownEnvValue(std::string_view key, std::string_view value);

// Gives the entry the expansion its launches from the configuration will use (the project's
// `.env`; for a project-scope entry, stored secrets never expand), so that the connection made
// at install time and the confirmation see the same command as every later start.
void PrepareLaunch(config::PluginEntry* entry, const std::string& root, bool project_scope);
// "KEY=value … command arg …" after expansion, each word shell-quoted where it needs it, control
// and hidden characters escaped; a secret-looking variable is shown as its "${NAME}".
std::string ResolvedCommandLine(const config::PluginEntry& expanded);
// The "KEY=value" entries of `expanded` that steer the program, in key order.
std::vector<std::string> SteeringEntries(const config::PluginEntry& expanded);
// One word as the shell would read it back.
std::string ShellWord(const std::string& word);

}  // namespace vusk::installsource
