// Tool-server command lines and validation. Users paste whole command lines ("npx -y pkg") into
// the command field of a tool server; NormalizePluginCommandLine splits such a line into the
// program and its arguments when that is safe (a known runner, a quoted program, or a first word
// without a path), and never splits a path to a program whose folder holds blanks. Every writer
// of tool servers checks an entry with validatePlugin before storing it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::config {

// The normalised entry and whether its command was split.
std::pair<PluginEntry, bool> NormalizePluginCommandLine(PluginEntry entry);

// Quote-aware split without escapes; fails (second false) on an unclosed quote.
std::pair<std::vector<std::string>, bool> splitPluginCommandLine(std::string_view text);
bool shouldSplitPluginCommand(std::string_view command, const std::vector<std::string>& words);

// "stdio", "sse", "http" (also for streamable-http) or the trimmed, lower-cased type.
std::string pluginEntryTransport(const PluginEntry& entry);
// The lower-cased base name of a word without ".exe", ".cmd", ".bat" and ".ps1" endings.
std::string commandBase(std::string_view word);
bool knownMCPCommandRunner(std::string_view word);

Status validatePlugin(const PluginEntry& entry);

}  // namespace vusk::config
