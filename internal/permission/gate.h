// The permission gate: applies the policy to one tool call just before it runs and, for an "ask"
// decision, hands the call to an approver (the session controller, which prompts the user). The
// agent calls Check once per tool call and gives the model "blocked: " + reason when the call is
// not allowed.
//
// Invariants: under the mode "deny" nothing is asked: what would ask is refused, and allow rules
// let only reads through. With no
// approver an "ask" decision is refused, with a reason that names the rule or mode that would
// let the call run (an automatic mode is a policy whose Mode is Allow; its
// explicit ask and deny rules still hold). An approval the user asked to remember adds only the
// scoped rule of that call (RememberRuleForScope; for a read outside the workspace, Read(<path>)
// of each path that asked), never the whole tool.
//
//   auto gate = permission::NewGate(policy, approver);
//   permission::CheckResult r = gate->Check(ctx, "bash", R"({"command":"npm test"})", false);
//   if (!r.allowed) return "blocked: " + r.reason;
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/permission/permission.h"

namespace vusk::permission {

inline constexpr std::string_view kDenyReason =
    "denied by permission policy — this tool/command is on the deny list. Do not retry it; "
    "choose another approach or stop and explain.";
// A call that would ask, or that no rule allows, under the mode "deny": nobody is asked.
inline constexpr std::string_view kDenyModeReason =
    "denied by the permission mode \"deny\" — only reading runs; changes, commands and anything "
    "that would need approval are refused without asking. Do not retry it; work with what can be "
    "read, or stop and explain.";
// A read that sends its request beyond this machine (a web page, a tool server), under the mode
// "deny" with no allow rule naming the tool.
inline constexpr std::string_view kDenyOutsideReason =
    "denied by the permission mode \"deny\" — this tool sends its request beyond this machine, "
    "and under this mode only a tool an allow rule names may do that. Do not retry it; work with "
    "what can be read here, or stop and explain.";
// A call that names a path in a place that is not this conversation's (Policy::Hidden).
inline constexpr std::string_view kHiddenReason =
    "refused: this path lies in a folder that is not this conversation's (another account's, or "
    "the program's own private folders); no tool here reads, lists, searches or changes it, and no "
    "approval can allow it. Do not retry it or look for it another way.";
inline constexpr std::string_view kDeclineReason =
    "the user declined this tool call — do not retry it; ask how they would like to proceed or "
    "choose another approach.";
inline constexpr std::string_view kAbortReason = "approval aborted";
inline constexpr std::string_view kNulReason =
    "refused: a path or command of this call holds a NUL byte, so the tool would act on less "
    "than the call shows. Remove it and call again.";

// A read outside the workspace that made a call ask.
struct OutsideRead {
  std::string path;      // as the call spells it
  std::string resolved;  // absolute, links resolved: where the read lands
};

// What an "ask" carries beside the call.
struct AskDetail {
  // For the model and the protocols: the English sentences that name the outside paths; empty
  // when the rules alone ask.
  std::string reason;
  std::vector<OutsideRead> outside;  // the reads outside the workspace that made the call ask
  // What "allow for this session" and "always allow" record: Read(<path>) of each outside read
  // (never the whole tool), else the call's scoped rule (RememberRuleForScope).
  std::vector<std::string> grants;
};

struct Approval {
  bool approved = false;
  bool remember = false;  // the user chose to allow calls like this one from now on
};

class Approver {
 public:
  virtual ~Approver() = default;
  // `subject` is the call's first subject, empty when it has none. `reason` says why this call
  // asks where its rules alone would not (a read outside the workspace names the path), empty
  // otherwise; whoever prompts shows it with the subject. An error means no answer could be
  // obtained (cancelled, timed out, the audit record failed).
  virtual Result<Approval> Approve(const Context& ctx, std::string_view tool,
                                   std::string_view subject, std::string_view args,
                                   std::string_view reason) = 0;
  // The gate asks through this one; an approver that keeps grants of its own reads them from
  // `detail` (the default asks with the reason alone).
  virtual Result<Approval> ApproveCall(const Context& ctx, std::string_view tool,
                                       std::string_view subject, std::string_view args,
                                       const AskDetail& detail) {
    return Approve(ctx, tool, subject, args, detail.reason);
  }
};

struct CheckResult {
  bool allowed = false;
  std::string reason;          // for the model when not allowed
  std::optional<Error> error;  // why the approval could not be obtained
};

class Gate {
 public:
  Gate(Policy policy, std::shared_ptr<Approver> approver);

  // Told the remembered rule text after an approval with remember; without it nothing is
  // remembered.
  void SetOnRemember(std::function<void(const std::string& rule)> on_remember);

  // Safe to call from several tool calls at once. `talks_outside`: the tool sends its request
  // beyond this machine; a read-only one is then asked, or refused under the mode "deny",
  // unless an allow rule names it.
  CheckResult Check(const Context& ctx, std::string_view tool, std::string_view args,
                    bool read_only, bool talks_outside = false);

  // A copy of the policy, remembered allow rules included.
  Policy CurrentPolicy() const;

  // Whether a Read deny or ask rule names the file at `path`: what a walk (a search of a
  // folder) must leave out, since it cannot ask for each file.
  bool KeepsFromReading(std::string_view path) const;
  // Whether `path` lies in one of the policy's hidden places (Policy::Hidden), beyond every
  // rule: what a walk leaves out without a word.
  bool Hides(std::string_view path) const;

 private:
  CheckResult Ask(const Context& ctx, std::string_view tool, std::string_view subject,
                  std::string_view args, const Verdict& verdict, const AskDetail& detail);
  // `answered` unless the policy narrowed while the call was asked so that it now refuses it.
  CheckResult StillAllowed(CheckResult answered, const Policy& asked_under, std::string_view tool,
                           std::string_view args, const std::vector<std::string>& subjects) const;

  // What the policy's record of narrowings learns from where they are saved elsewhere.
  void LookUpNarrowings() const;

  mutable std::shared_mutex mu_;  // guards policy_ and on_remember_
  Policy policy_;
  std::function<void(const std::string&)> on_remember_;
  const std::shared_ptr<Approver> approver_;
};

std::shared_ptr<Gate> NewGate(Policy policy, std::shared_ptr<Approver> approver);

// The command prefix in the colon form ("git status:*", "npm run build:*") that an approval of
// `command` may widen to; empty for commands with shell syntax, dangerous commands and single
// words.
std::string BashCommandPrefix(std::string_view command);

// The rule an "allow always" answer records for a call; SessionGrantRuleForScope gives the same
// text for the "allow for this session" answer.
std::string RememberRuleForScope(std::string_view tool, std::string_view subject);
std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject);

// The rule that lets reading `read` run again and nothing else: Read(<where it lands>), in the
// literal form Read=<path> when the path holds a wildcard character.
std::string ReadGrantRule(const OutsideRead& read);

}  // namespace vusk::permission
