// The environment of every child process (shell commands, tool servers, language servers,
// search): the program's own environment without the secrets that the credentials file put
// there. Loading a configuration copies the credentials file into the process environment so
// that expansions and the request layer see the stored keys; children must not inherit them,
// or `env` in a shell command would hand every key to the model.
//
// Invariant: a stripped name reaches a child only when the child's own configuration entry
// names it explicitly (a tool server's or language server's `env`), passed as `explicit_env`.
// Variables the program set for its own libraries only (noteOwnEnvName) are stripped the same way.
//
//   std::vector<std::string> envp = config::ChildEnvironment(plugin.ExpandedPlugin().Env);
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace vusk::config {

// Remembers that `name` was set in the process environment from the credentials store.
void noteCredentialEnvName(std::string_view name);
// Remembers the key variable (`api_key_env`) of every provider of `cfg`: a key exported in the
// user's shell is as secret as a stored one.
void noteProviderKeyEnvNames(const Config& cfg);

// Remembers that this process set `name` for its own libraries only (the window's drawing
// settings): its children start without it, as they would have without this program.
void noteOwnEnvName(std::string_view name);

// Every name a child must not inherit as a secret: VUSK_GATEWAY_TOKEN, VUSK_ASR_REQUEST_TOKEN, the names the
// credentials file holds now, every name ever set from it in this process and the key variables
// of every provider loaded in this process.
std::set<std::string> childSecretEnvNames();
bool isChildSecretEnvName(std::string_view name);

// Variables that name a way into the user's session: its agents, buses, displays and terminal
// multiplexers.
inline constexpr const char* kHostSessionEnvNames[] = {
    "SSH_AUTH_SOCK", "SSH_AGENT_PID",   "GPG_AGENT_INFO", "DBUS_SESSION_BUS_ADDRESS",
    "DISPLAY",       "WAYLAND_DISPLAY", "XAUTHORITY",     "TMUX",
    "TMUX_PANE",     "STY"};

// "NAME=value" entries of the process environment without the secret names and the program's
// own ones (noteOwnEnvName), then the entries
// of `explicit_env` (which replace inherited ones of the same name).
std::vector<std::string> ChildEnvironment(const StringMap& explicit_env = {});
// ChildEnvironment without the session's variables (kHostSessionEnvNames) as well: for a helper
// that works on files and never talks to the user's session, such as the OCR engine, which
// parses untrusted PDFs and images. `explicit_env` may still name one of them.
std::vector<std::string> HelperChildEnvironment(const StringMap& explicit_env = {});
// The same as a map.
StringMap ChildEnvironmentMap(const StringMap& explicit_env = {});

}  // namespace vusk::config
