// What deny and ask rules see of a shell line: each simple command with its redirections and
// leading assignments taken off, its command word reduced to the bare name (no path prefix, no
// quotes) and the wrappers that only run the next word (command, builtin, exec, env, nice,
// nohup, time, timeout, setsid, stdbuf, with their options) removed. A command that runs code
// the line does not show (a shell, eval, xargs, sudo, su, or a command word whose value only the
// shell knows, or find -exec) is opaque: every shell deny and ask rule matches it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/shell_words.h"

namespace vusk::permission::internal {

struct CommandView {
  std::vector<std::string> words;  // the command name, then its arguments without quotes
  std::vector<bool> dynamic;       // per word: its value is known only when the shell runs it
  bool opaque = false;

  // The words joined by single blanks.
  std::string Text() const;
};

std::vector<CommandView> CommandViews(const ShellLine& line);

// The view of one simple command (see above).
CommandView ViewOf(const ShellCommand& command);

// Whether the command name runs code that the permission rules cannot look into.
bool RunsUnseenCode(std::string_view name);

// Interpreters of a programming language (python3, node, perl, awk, …, in any case and with a
// version in the name): what they do is in program text, on the line or in a file.
bool InterpretsProgramText(std::string_view command_name);

}  // namespace vusk::permission::internal
