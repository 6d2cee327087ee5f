// Permission policy: whether a tool call may run (allow), must be approved by the user (ask) or
// is refused (deny). Users write rules such as `Bash(git status:*)`, `Edit`, `bash=ls -la` or
// `mcp__docs__*` in the configuration's [permissions] lists; the configuration editor validates
// them with ParseRule, the gate (gate.h) decides every call with Policy::Decide, and the session
// controller tests its grants with RuleMatchesString.
//
// Invariant: a deny rule beats an ask rule, an ask rule beats allow rules and read-only status.
// Under the mode "deny" allow rules let only reads through: what changes anything is refused
// whatever rule names it, and a read that talks outside the machine runs only when an allow
// rule names it.
// For shell commands a wildcard allow rule never reaches past a command separator: every simple
// command of a compound line must be allowed on its own, while ask and deny rules are tested
// against the whole line and against each of its simple commands, also as the command view
// (command_view.h: redirections off, command word normalised, wrappers removed) that quoting,
// paths and wrappers cannot disguise; a command that runs unseen code matches every one of them.
// Deny and ask rules of the `Read` group (`Read(secrets/**)`) hold for every tool and command
// that reads a path they name (outside_reads.h).
//
//   auto policy = permission::New("ask", {"Bash(git status:*)"}, {}, {"Bash(rm:*)"});
//   policy.Decide("bash", false, R"({"command":"git status -s"})");  // Decision::Allow
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::permission {

enum class Decision : int { Allow = 0, Ask = 1, Deny = 2 };

// "allow", "ask", "deny"; "unknown" for any other value.
std::string String(Decision d);

// "deny" and "allow" (trimmed, any case) give Deny and Allow; everything else gives Ask.
Decision ParseDecision(std::string_view text);

struct Rule {
  std::string Tool;      // tool name pattern, trimmed
  std::string Subject;   // subject pattern; empty: every call of the tool
  bool Literal = false;  // written as Tool=subject: the subject must equal the call's exactly

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Why a rule text cannot be read: no tool name in front, a "(" without its closing ")" at the
// end, a parenthesis elsewhere in the tool's name or after the pattern, a blank in the tool's name.
enum class RuleFault { kNone, kNoTool, kMissingClose, kStrayParen, kBlankInTool };
RuleFault CheckRuleText(std::string_view text);

// Parses `Tool=subject`, `Tool(pattern)` or `Tool`; nullopt for a text CheckRuleText faults.
std::optional<Rule> ParseRule(std::string_view text);

// The rule in the text form that ParseRule reads back to the same rule.
std::string RuleText(const Rule& rule);

// The ten tools that the `Edit` group stands for.
bool IsFileMutationTool(std::string_view tool);

// Byte-wise wildcard match of the whole text: `?` one byte, `*` any run of bytes.
bool MatchGlob(std::string_view pattern, std::string_view text);

// Why a call got its decision: the rule that decided it, or none when read-only status or the
// mode did.
struct Verdict {
  Decision decision = Decision::Ask;
  std::optional<Rule> rule;
};

// What a setting that only narrows added after a policy was built: the mode "deny" and further
// ask and deny rules. Every copy of the policy shares it, so each gate built from one sees a
// narrowing at its next check, also in a turn that is running. Safe to use from several threads.
class Tightening {
 public:
  void Add(bool deny_mode, const std::vector<Rule>& ask, const std::vector<Rule>& deny);
  struct Added {
    bool deny_mode = false;
    std::vector<Rule> ask, deny;
  };
  Added Get() const;

  // Where narrowings are saved by another program (a settings file the desktop writes while a
  // chat bot's turn runs), `look_up` reads them and Adds what it finds. Every gate sharing this
  // record calls LookUp before each check, outside its locks, one call at a time.
  void SetLookup(std::function<void()> look_up);
  void LookUp();

 private:
  mutable std::mutex mu_;
  Added added_;
  std::function<void()> look_up_;  // guarded by mu_
  std::mutex look_up_mu_;          // one lookup at a time
};

struct Policy {
  Decision Mode = Decision::Ask;  // for calls no rule matches that are not read-only
  std::vector<Rule> Allow;
  std::vector<Rule> Ask;
  std::vector<Rule> Deny;
  // Where shell commands run (empty: the process's current folder) and may write: a wildcard
  // allow rule lets a redirection through only to /dev/null or into a write root, and a git
  // command is read-only only in a repository that configures no programs.
  std::string WorkDir;
  std::vector<std::string> WriteRoots;
  // Folders besides the write roots that read-only calls read without asking (the program's
  // own folders of skills, memory and instructions). A read-only call that reads outside both
  // is decided like any other call unless an allow rule names the path (outside_reads.h); with
  // neither list set, reads are not confined.
  std::vector<std::string> ReadRoots;
  // Folders of session files: what lies in a session's spill folder beneath them
  // ("<folder>/…/<id>.spill/…", the full outputs the model is told to read) is read without
  // asking too.
  std::vector<std::string> SpillParents;
  // Places that are not this conversation's (another account's folders, the program's own
  // private ones): no call that names a path in them runs, in any mode, whatever a rule or an
  // approval says, and a walk leaves them out. What lies beneath the conversation's own folders
  // (the write roots, the read roots, HiddenExcept) is not hidden by them. Judged as written and
  // with links resolved, so "~", "..", a link into one and a wildcard that reaches one are refused.
  std::vector<std::string> Hidden;
  std::vector<std::string> HiddenExcept;  // the session folder
  // Shared by the copies of one policy (New makes it); none: nothing narrows it later.
  std::shared_ptr<Tightening> Tightened;

  // The policy with what was narrowed since applied.
  Policy Narrowed() const;

  // The decision over the subjects drawn from the raw JSON arguments.
  Decision Decide(std::string_view tool, bool read_only, std::string_view args) const;
  Decision DecideSubject(std::string_view tool, bool read_only, std::string_view subject) const;
  Decision DecideSubjects(std::string_view tool, bool read_only,
                          const std::vector<std::string>& subjects) const;
  // Decide, together with the rule that decided.
  Verdict Explain(std::string_view tool, bool read_only, std::string_view args) const;
  // `talks_outside`: the call sends its request beyond this machine (a web page, a tool
  // server), so a read-only one is decided like a change unless an allow rule names it.
  Verdict ExplainSubjects(std::string_view tool, bool read_only,
                          const std::vector<std::string>& subjects,
                          bool talks_outside = false) const;
};

// Mode from ParseDecision; rule texts that do not parse are dropped.
Policy New(std::string_view mode, const std::vector<std::string>& allow,
           const std::vector<std::string>& ask, const std::vector<std::string>& deny);

// What a call acts on: source and destination of a move (one subject when equal), otherwise the
// first non-empty text among command, file_path, path, output_path, source_path,
// destination_path and pattern. Arguments that are not a JSON object give none.
std::vector<std::string> Subjects(std::string_view args);

// What the decision of a call weighs: Subjects and, for tools other than the shell, every other
// of those keys that holds text too (the first subject stays first). A rule must hold for each
// path the tool might act on, not only for the key that Subjects prefers: write_file reads
// `path`, whatever `command` or `file_path` say beside it.
std::vector<std::string> CallSubjects(std::string_view tool, std::string_view args);

// Parses `rule` and tests it alone as an allow rule against the call; false when it does not
// parse.
bool RuleMatchesString(std::string_view rule, std::string_view tool, std::string_view subject);

// Whether every call the candidate rule matches is already matched by the existing rule.
bool RuleCoversString(std::string_view existing, std::string_view candidate);

}  // namespace vusk::permission
