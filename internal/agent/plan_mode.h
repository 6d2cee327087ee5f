// Plan mode's rules: while the user reviews a plan only read-only work may run. Writer tools are
// refused, and a `bash` command must be a single command from a short list of read-only ones,
// with no write-capable argument.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vusk::agent {

// (blocked, message) for a call in plan mode. `allowed` are the writer tools plan mode still
// allows (may be null).
std::pair<bool, std::string> PlanModeBlocked(std::string_view name, bool read_only, std::string_view args,
                                             const std::set<std::string>* allowed);
// The shell check alone, on the raw `bash` arguments.
std::pair<bool, std::string> PlanModeBashBlocked(std::string_view args);
// `lower` starts with `entry`, followed by white space or nothing.
bool PlanModeBashMatchesSafePrefix(std::string_view lower, std::string_view entry);
// The write-capable argument of a safe command, or empty.
std::string PlanModeUnsafeSafeCommandArg(std::string_view cmd, std::string_view entry);

// Shell commands that write files (redirections, in-place editors, Python writes).
bool IsShellFileWriteCommand(std::string_view command);
bool ShellPythonOpenWrites(std::string_view lower);
// The white-space separated fields joined by single spaces.
std::string NormalizeShellCommand(std::string_view command);
// Object members sorted, insignificant white space dropped; the trimmed text when not JSON.
std::string CanonicalToolArgs(std::string_view args);

}  // namespace vusk::agent
