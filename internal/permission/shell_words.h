// One reading of a shell command line, as bash reads it, for every permission decision: the
// simple commands of the line (those inside command and process substitutions and subshells
// included), each with its leading assignments, its words after quote and backslash removal,
// and its redirections. Words keep a note of what the shell would still expand at run time,
// because a decision cannot know the value of `$x`, `$(...)`, a backquote, a glob or a brace
// expansion.
//
// The reading errs towards more commands than the shell sees (an unknown construct becomes a
// command of its own), never fewer, so deny and ask rules see everything that could run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk::permission::internal {

struct ShellWord {
  std::string raw;       // as typed
  std::string text;      // quotes and backslashes removed; expansions kept as typed
  bool expands = false;  // a parameter expansion, command substitution or backquote
  bool glob = false;     // an unquoted *, ? or [...]: file name expansion
  bool braces = false;   // an unquoted brace expansion ({a,b} or {1..3})
  bool tilde = false;    // an unquoted ~ in front: the home folder

  // The shell, not the line, decides the word's value.
  bool Dynamic() const { return expands || glob || braces; }
};

struct Redirect {
  std::string op;     // ">", ">>", ">|", "<", "<>", "&>", "&>>", ">&", "<&", "<<", "<<-", "<<<"
  ShellWord target;   // a file, a descriptor, "-", a here-document delimiter or a here-string
  bool missing_target = false;

  // Whether the redirection opens a file by name (not a descriptor copy or a here-document).
  bool OpensFile() const;
};

struct ShellCommand {
  std::vector<ShellWord> assignments;  // NAME=value words in front of the command word
  std::vector<ShellWord> words;        // the command word and its arguments
  std::vector<Redirect> redirects;
};

struct ShellLine {
  std::vector<ShellCommand> commands;
  // A separator, a subshell, a substitution or a reserved word was met.
  bool compound = false;
  // An unterminated quote, substitution or redirection: the shell would refuse the line or read
  // further than the decision can see.
  bool incomplete = false;
};

ShellLine ReadShellLine(std::string_view line);

// The name of a command word without its path prefix ("/bin/rm" and "./rm" give "rm").
std::string_view CommandName(std::string_view word);

}  // namespace vusk::permission::internal
