// Package-internal pieces of rule matching shared by the policy, the gate and the shell command
// classification.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/permission.h"

namespace vusk::permission::internal {

// ASCII white space, where shell words end.
bool IsSpace(char c);
// Words separated by runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

// Any of ; | & < > newline backquote, or "$(".
bool ContainsShellSyntax(std::string_view command);

// The prefix of a `bash` subject pattern in the colon (`git status:*`) or space-star
// (`npm run *`) form; empty when the pattern has neither form.
std::string_view BashPrefixForm(std::string_view pattern);

// The tool name a rule's tool text resolves to: `Bash` is `bash`; `Edit`, `edit` and
// `file_mutation` are the file-mutation group.
struct ResolvedTool {
  std::string name;
  bool group = false;
};
ResolvedTool ResolveRuleTool(std::string_view tool);

// The tool and the subject test of one rule; a rule without a subject matches every subject, a
// rule with one never matches an empty subject.
bool RuleToolMatches(std::string_view rule_tool, std::string_view tool);
bool RuleSubjectMatches(const Rule& rule, std::string_view subject);

using RuleRefs = std::span<const Rule* const>;

// Where shell commands run (the process's current folder when empty) and may write.
struct ShellPlace {
  std::string_view work_dir;
  std::span<const std::string> write_roots;
};

// The rule that allows the subject, or null. A shell command with separators needs every simple
// command allowed, unless one rule names the whole line exactly (no wildcards). A wildcard rule
// allows a line only when each of its redirections goes to /dev/null or into a write root.
const Rule* AllowBySubject(RuleRefs rules, bool shell, std::string_view subject,
                           const ShellPlace& place = {});
// AllowBySubject over the rules whose tool matches.
const Rule* AllowMatches(RuleRefs rules, std::string_view tool, std::string_view subject,
                         const ShellPlace& place = {});
// The first rule whose tool matches and that matches the whole subject or, for shell commands,
// any simple command of it: as typed, and as its command view (command_view.h), which opaque
// commands match whenever the rule is a shell rule.
const Rule* FirstMatchAnywhere(RuleRefs rules, std::string_view tool, std::string_view subject);

// Whether every redirection of the line that opens a file names /dev/null or a path inside one
// of the write roots.
bool RedirectsConfined(std::string_view line, const ShellPlace& place);

// Whether a file-changing tool's path lies in a git repository's own folder (`.git`), whose
// configuration and hooks git runs later outside every sandbox: such a change is asked in
// every mode, unless an allow rule names the path.
bool ChangesRepositoryFolder(std::string_view tool, std::string_view subject,
                             std::string_view work_dir);

// Pointers to every rule of a list.
std::vector<const Rule*> Refs(const std::vector<Rule>& rules);

}  // namespace vusk::permission::internal
