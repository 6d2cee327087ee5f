// Matching of rule lists against a call, with the shell-command reach of each list.
#include "internal/permission/match.h"

#include "internal/permission/bash_split.h"
#include "internal/permission/command_view.h"
#include "internal/permission/shell_words.h"

namespace vusk::permission::internal {
namespace {

constexpr std::string_view kShellTool = "bash";

// A shell allow rule in wildcard form (not literal, no prefix form, with * or ?).
bool IsWildcardShellRule(const Rule& rule) {
  return !rule.Literal && ResolveRuleTool(rule.Tool).name == kShellTool &&
         BashPrefixForm(rule.Subject).empty() &&
         rule.Subject.find_first_of("*?") != std::string_view::npos;
}

// A rule that can only match the one line it names, so a match of the whole line is safe even
// when the line holds several commands.
bool NamesWholeLineOnly(const Rule& rule) {
  return rule.Subject.empty() || rule.Literal ||
         rule.Subject.find_first_of("*?") == std::string_view::npos;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

// `wildcards` false: shell rules in wildcard form are passed over.
const Rule* FirstSubjectMatch(RuleRefs rules, std::string_view subject, bool wildcards) {
  for (const Rule* r : rules) {
    if (!wildcards && IsWildcardShellRule(*r)) continue;
    if (RuleSubjectMatches(*r, subject)) return r;
  }
  return nullptr;
}

// The words of a prefix as the command view would show them.
std::vector<std::string> PrefixWords(std::string_view prefix) {
  const ShellLine line = ReadShellLine(prefix);
  if (line.commands.size() != 1 || line.commands[0].words.empty()) {
    std::vector<std::string> out;
    for (std::string_view f : Fields(prefix)) out.emplace_back(f);
    return out;
  }
  return ViewOf(line.commands[0]).words;
}

// A word the shell fills in at run time may be any word of the prefix.
bool ViewHasPrefix(const CommandView& view, const std::vector<std::string>& prefix) {
  if (prefix.empty() || view.words.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!view.dynamic[i] && view.words[i] != prefix[i]) return false;
  }
  return true;
}

bool ViewMatches(const Rule& rule, const CommandView& view) {
  if (rule.Literal) return view.Text() == rule.Subject;
  if (std::string_view prefix = BashPrefixForm(rule.Subject); !prefix.empty()) {
    return ViewHasPrefix(view, PrefixWords(prefix));
  }
  return MatchGlob(rule.Subject, view.Text());
}

// A shell line that runs code the rules cannot see (find -exec, a configured git, a shell of
// its own behind a wrapper, a command word the shell fills in).
bool RunsUnseenCodeAnywhere(std::string_view line) {
  const ShellLine read = ReadShellLine(line);
  if (read.incomplete) return true;
  for (const CommandView& v : CommandViews(read)) {
    if (v.opaque) return true;
  }
  return false;
}

// Whether an allow rule may let such a line run: a rule for every command (no subject, or a
// pattern that starts with a wildcard), one naming the line exactly, or one whose first word
// is itself a runner of other code (`Bash(xargs:*)`). A rule granted for `find . -delete`,
// `find .:*`, does not allow `find . -exec sh -c …`.
bool CoversUnseenCode(const Rule& rule) {
  if (rule.Subject.empty() || rule.Literal) return true;
  std::string_view pattern = rule.Subject;
  if (std::string_view prefix = BashPrefixForm(pattern); !prefix.empty()) {
    pattern = prefix;
  } else if (pattern.find_first_of("*?") == std::string_view::npos) {
    return true;  // an exact line
  }
  const std::vector<std::string_view> words = Fields(pattern);
  if (words.empty() || words.front().find_first_of("*?") == 0) return true;
  const std::string_view first = words.front().substr(0, words.front().find_first_of("*?"));
  return RunsUnseenCode(CommandName(first)) || InterpretsProgramText(CommandName(first));
}

// The option letters a word of `command` gives: a cluster of short options ("-rf"), and rm's
// other spellings of the same options (-R, --recursive, --force).
void AddOptionLetters(std::string_view command, std::string_view word, std::string& letters) {
  if (command == "rm") {
    if (word == "--recursive") word = "-r";
    if (word == "--force") word = "-f";
  }
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return;
  std::string got;
  for (char c : word.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return;
    got.push_back(command == "rm" && c == 'R' ? 'r' : c);
  }
  letters += got;
}

// A deny or ask rule that names short options (`rm -rf*`, `git clean -f*`) meets the command
// however its options are spelled: apart, merged, in another order, among others (`rm -r -f
// x`, `rm -fr x`, `rm --recursive --force x`). The rule's words before its first option name the
// command; its other words must each meet some word of the command.
bool OptionsMeet(const Rule& rule, const CommandView& view) {
  if (rule.Literal || view.words.empty()) return false;
  std::string_view pattern = rule.Subject;
  if (std::string_view prefix = BashPrefixForm(pattern); !prefix.empty()) pattern = prefix;
  const std::vector<std::string_view> words = Fields(pattern);
  size_t head = 0;
  while (head < words.size() && !words[head].starts_with('-')) {
    if (head >= view.words.size() || words[head] != view.words[head]) return false;
    ++head;
  }
  if (head == 0 || head == words.size()) return false;
  const std::string_view command = view.words.front();
  std::string want, have;
  for (size_t i = head; i < view.words.size(); ++i) AddOptionLetters(command, view.words[i], have);
  for (size_t i = head; i < words.size(); ++i) {
    std::string_view w = words[i];
    const bool open_end = w.ends_with('*');
    if (open_end) w.remove_suffix(1);
    std::string letters;
    AddOptionLetters(command, w, letters);
    if (!letters.empty() && letters.find_first_of("*?") == std::string::npos) {
      want += letters;
      continue;
    }
    bool met = false;
    for (size_t k = head; k < view.words.size() && !met; ++k) {
      met = MatchGlob(open_end ? std::string(w) + "*" : std::string(w), view.words[k]);
    }
    if (!met && !w.empty()) return false;
  }
  if (want.empty()) return false;
  for (char c : want) {
    if (have.find(c) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<const Rule*> Refs(const std::vector<Rule>& rules) {
  std::vector<const Rule*> out;
  out.reserve(rules.size());
  for (const Rule& r : rules) out.push_back(&r);
  return out;
}

const Rule* AllowBySubject(RuleRefs rules, bool shell, std::string_view subject,
                           const ShellPlace& place) {
  if (!shell || subject.empty()) return FirstSubjectMatch(rules, subject, true);
  const bool redirects_ok = RedirectsConfined(subject, place);
  const SimpleCommands line = SplitSimpleCommands(subject);
  std::vector<const Rule*> covering;
  if (RunsUnseenCodeAnywhere(subject)) {
    for (const Rule* r : rules) {
      if (CoversUnseenCode(*r)) covering.push_back(r);
    }
    rules = covering;
  }
  for (const Rule* r : rules) {
    if (!redirects_ok && IsWildcardShellRule(*r)) continue;
    if (RuleSubjectMatches(*r, subject) && (!line.compound || NamesWholeLineOnly(*r))) return r;
  }
  if (!line.compound || line.parts.empty()) return nullptr;
  const Rule* first = nullptr;
  for (const std::string& part : line.parts) {
    const Rule* r = FirstSubjectMatch(rules, part, redirects_ok);
    if (r == nullptr) return nullptr;
    if (first == nullptr) first = r;
  }
  return first;
}

const Rule* AllowMatches(RuleRefs rules, std::string_view tool, std::string_view subject,
                         const ShellPlace& place) {
  std::vector<const Rule*> applicable;
  for (const Rule* r : rules) {
    if (RuleToolMatches(r->Tool, tool)) applicable.push_back(r);
  }
  return AllowBySubject(applicable, tool == kShellTool, subject, place);
}

const Rule* FirstMatchAnywhere(RuleRefs rules, std::string_view tool, std::string_view subject) {
  const bool shell = tool == kShellTool && !subject.empty();
  std::vector<std::string> pieces;
  std::vector<CommandView> views;
  bool opaque = false;
  if (shell) {
    for (std::string& part : SplitSimpleCommands(subject).parts) {
      std::string collapsed = CollapseSpace(part);
      pieces.push_back(std::move(part));
      if (collapsed != pieces.back()) pieces.push_back(std::move(collapsed));
    }
    const ShellLine line = ReadShellLine(subject);
    views = CommandViews(line);
    // What the shell would read past an unterminated quote is unseen as well.
    opaque = line.incomplete;
    for (const CommandView& v : views) opaque = opaque || v.opaque;
  }
  for (const Rule* r : rules) {
    if (!RuleToolMatches(r->Tool, tool)) continue;
    if (RuleSubjectMatches(*r, subject)) return r;
    for (const std::string& piece : pieces) {
      if (RuleSubjectMatches(*r, piece)) return r;
    }
    if (!shell || ResolveRuleTool(r->Tool).name != kShellTool) continue;
    if (opaque) return r;
    for (const CommandView& v : views) {
      if (ViewMatches(*r, v) || OptionsMeet(*r, v)) return r;
    }
  }
  return nullptr;
}

}  // namespace vusk::permission::internal
