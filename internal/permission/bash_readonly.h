// Which shell command lines only look at things, and which are dangerous enough never to be
// widened into a prefix rule. The gate treats a read-only line like a call of a read-only tool:
// it runs without a rule and without asking unless an ask or deny rule names it.
//
// The classification is deliberately narrow: one simple command without shell syntax, a bare
// command name from a fixed list (or a fixed tool with a fixed sub-command), and none of the
// arguments that make it write, run another program, or print secrets (the environment, dotenv
// files such as the product's credentials file, the product's home folder). Words are judged as
// the program receives them, after quote and backslash removal (shell_words.h); a word whose value
// only the shell knows (an expansion, a brace list, a glob in the command word or a glob that
// could turn into an option) makes the command not read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::permission {

bool IsReadOnlyBashSubject(std::string_view command);
// IsReadOnlyBashSubject; a git command also needs the programs that the repository found from
// `work_dir` (the process's current folder when empty) configures to be ones that can be
// switched off for the call (gitrun.h), since the shell tool runs it with them off.
bool IsReadOnlyBashSubjectIn(std::string_view command, std::string_view work_dir);
// How the gate weighs a shell line: read-only, and if so whether it sends its request beyond this
// machine (a package registry, a container engine, a cluster, a repository's remote for the
// objects a partial clone lacks). Such a read is decided like a tool that talks outside: asked,
// refused under the mode "deny" unless an allow rule names it.
struct BashRead {
  bool read_only = false;
  bool talks_outside = false;
};
BashRead ReadOnlyBashIn(std::string_view command, std::string_view work_dir);
// The folder a read-only git command works in (`work_dir` and its -C options); nullopt for
// every other command. The shell tool runs such a command with the repository's programs off.
std::optional<std::string> ReadOnlyGitFolder(std::string_view command, std::string_view work_dir);

// The label of the first dangerous pattern that matches the whole trimmed command ("recursive
// delete", "force push", ...), empty when none does.
std::string BashDangerWarning(std::string_view command);
// Whether the command begins like one of the dangerous patterns (rm, git push, git reset,
// chmod, ...), so that a rule for its prefix would also allow the dangerous form: an approved
// `git push origin` must not become `git push:*`, which allows `git push --force`.
bool InDangerousFamily(std::string_view command);

// Whether an argument of a read-only command (its lower-cased name) makes it write or run
// something; `args` are the words after the command name.
bool HasUnsafeReadOnlyArgs(std::string_view command, const std::vector<std::string_view>& args);
// The same for a tool's read-only sub-command; `args` are the words after the sub-command.
bool HasUnsafePrefixArgs(std::string_view tool, std::string_view subcommand,
                         const std::vector<std::string_view>& args);

}  // namespace vusk::permission
