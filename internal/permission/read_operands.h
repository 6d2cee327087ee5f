// Which words of a shell command the command may open as files, for the check of reads outside
// the workspace. A word spelled like a path is not always one: `echo /x` prints it and
// `grep "/api/" src` searches for it. The rule is conservative: every word of every command may
// name a file, except
//   - the arguments of commands that never open theirs: echo, printf, true, false, ":", and
//     test / "[" unless a file operator (-e, -f, -r, -nt, …) is among them;
//   - the pattern of grep, egrep, fgrep and rg: the first operand when no -e / --regexp gave
//     one (and rg is not listing files), and the values of -e / --regexp.
// The exceptions hold only on a line that feeds no names onward: with a command or process
// substitution, xargs, parallel, a shell, eval, source, ".", read or a loop on the line, what
// echo prints may become a path, and every word counts again. Redirections are not words: they
// always count.
#pragma once

#include <vector>

#include "internal/permission/shell_words.h"

namespace vusk::permission::internal {

// Whether anything on the line may turn printed or substituted text into a file name.
bool LineFeedsNames(const ShellLine& line);

// The words after the command word that `cmd` may open (an option's attached value as a word of
// its own); all of them when `feeds_names`.
std::vector<ShellWord> MaybeOpenedWords(const ShellCommand& cmd, bool feeds_names);

}  // namespace vusk::permission::internal
