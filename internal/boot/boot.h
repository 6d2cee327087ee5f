// The assembly's groundwork: the plain steps that turn a loaded configuration into the parts of
// one session (provider clients, the built-in tools of a workspace, tool-server and
// language-server specs, the workspace root, remembered permission rules, subagent models and
// efforts, token modes and the tool-source connector). Each step is a function of its inputs and
// keeps no state between calls; the headers below hold one concern each.
#pragma once

#include "internal/boot/builtins.h"
#include "internal/boot/server_launch.h"
#include "internal/boot/provider_build.h"
#include "internal/boot/remember.h"
#include "internal/boot/subagent_settings.h"
#include "internal/boot/token_mode.h"
