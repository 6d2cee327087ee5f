#include "internal/permission/gate.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/permission/bash_readonly.h"
#include "internal/permission/command_view.h"
#include "internal/permission/match.h"
#include "internal/permission/outside_reads.h"

namespace vusk::permission {
namespace {

std::string JoinSubjects(const std::vector<std::string>& subjects) {
  std::string out;
  for (const std::string& s : subjects) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Why an "ask" fails where nobody can answer, naming what would let the call run.
// `mode_helps` false: no mode lets the call run unasked, only the allow rule.
std::string NoApproverReason(const Verdict& verdict, const std::vector<std::string>& grants,
                             bool mode_helps) {
  if (verdict.rule) {
    return fmt::format(
        "approval required by the ask rule {} of the permission policy, but no one can approve "
        "tool calls here — only an interactive session can run it. Do not retry it; choose "
        "another approach or stop and explain.",
        RuleText(*verdict.rule));
  }
  return fmt::format(
      "approval required, but no one can approve tool calls here — the allow rule {} in "
      "[permissions] allow{} would let it run. Do not retry it; choose another approach or stop "
      "and explain.",
      EscapeControls(JoinSubjects(grants)), mode_helps ? ", or [permissions] mode = \"allow\"," : "");
}

// Interpreters (command_view.h; and shells, wrappers and runners of other commands) take the code to run as an
// argument, so no prefix of their command line is safe to allow: `python3 -c:*` would allow
// every program.
bool RunsCodeOfItsOwn(std::string_view command) {
  const internal::ShellLine line = internal::ReadShellLine(command);
  if (line.incomplete || line.commands.size() != 1) return true;
  const internal::ShellCommand& cmd = line.commands.front();
  if (!cmd.assignments.empty() || cmd.words.empty()) return true;
  const internal::CommandView view = internal::ViewOf(cmd);
  if (view.opaque || view.words.size() != cmd.words.size()) return true;
  const std::string name = ToLowerASCII(view.words.front());
  // git's own options come before the subcommand: `git -C:*` would allow every subcommand
  // (push --force among them), and -c may set an alias that runs any program.
  if (name == "git" && view.words.size() > 1 && view.words[1].starts_with('-')) return true;
  return internal::InterpretsProgramText(name);
}

// What a request beyond the machine sends, for whoever is asked about it: the address, or the
// query, of the call (the first 2 KiB).
std::string OutsideRequestShown(std::string_view args) {
  Result<json::Value> parsed = json::Parse(args, {.allow_duplicate_keys = true});
  if (!parsed.ok() || !parsed->is_object()) return {};
  for (std::string_view key : {"url", "query", "q"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string()) return it->get<std::string>().substr(0, 2048);
  }
  return {};
}

}  // namespace

Gate::Gate(Policy policy, std::shared_ptr<Approver> approver)
    : policy_(std::move(policy)), approver_(std::move(approver)) {}

std::shared_ptr<Gate> NewGate(Policy policy, std::shared_ptr<Approver> approver) {
  return std::make_shared<Gate>(std::move(policy), std::move(approver));
}

void Gate::SetOnRemember(std::function<void(const std::string&)> on_remember) {
  std::unique_lock lock(mu_);
  on_remember_ = std::move(on_remember);
}

Policy Gate::CurrentPolicy() const {
  std::shared_lock lock(mu_);
  return policy_;
}

CheckResult Gate::Check(const Context& ctx, std::string_view tool, std::string_view args,
                        bool read_only, bool talks_outside) {
  const std::vector<std::string> subjects = CallSubjects(tool, args);
  // The rules judge the whole text, a tool opening the path or running the command gets it only
  // up to the NUL: ".env\0x" would pass a deny rule for *.env and write .env.
  for (const std::string& s : subjects) {
    if (s.find('\0') != std::string::npos) return {false, std::string(kNulReason), std::nullopt};
  }
  std::string first = subjects.empty() ? std::string() : subjects.front();
  // A call that names more than the subjects of its kind shows all of them to whoever approves
  // it: {"command":"README.md","path":"src/main.c"} must not be asked as "README.md".
  if (subjects.size() > Subjects(args).size()) first = JoinSubjects(subjects);
  // Asked about a request out, the person sees what it sends.
  if (first.empty() && talks_outside) first = OutsideRequestShown(args);
  // One view of the policy for the whole call, with what was narrowed since it was built.
  LookUpNarrowings();
  Policy policy;
  {
    std::shared_lock lock(mu_);
    policy = policy_.Narrowed();
  }
  // Another account's places, and the program's own, are nobody's to approve here.
  if (internal::HiddenPathOfCall(policy, tool, args)) return {false, std::string(kHiddenReason), std::nullopt};
  const std::string& work_dir = policy.WorkDir;
  if (tool == "bash" && !read_only) {
    // A read-only line that asks a registry, an engine or a cluster is a read that talks outside.
    const BashRead line = ReadOnlyBashIn(first, work_dir);
    read_only = line.read_only;
    talks_outside = talks_outside || line.talks_outside;
  }
  Verdict verdict;
  AskDetail detail;
  // Reading outside the workspace is decided like a write there.
  if (read_only) detail.outside = internal::UncoveredOutsideReads(policy, tool, args);
  verdict = policy.ExplainSubjects(tool, read_only && detail.outside.empty(), subjects, talks_outside);
  verdict = internal::WithReadRules(policy, std::move(verdict), tool, args);
  // A deny rule keeps its own reason; what the mode refused, or would have asked, says the mode.
  if (policy.Mode == Decision::Deny && (verdict.decision == Decision::Ask ||
                                        (verdict.decision == Decision::Deny && !verdict.rule))) {
    const bool outside_read = read_only && talks_outside;
    return {false, std::string(outside_read ? kDenyOutsideReason : kDenyModeReason), std::nullopt};
  }
  switch (verdict.decision) {
    case Decision::Allow:
      return {true, "", std::nullopt};
    case Decision::Ask:
      detail.reason = internal::OutsideReadReason(detail.outside);
      if (detail.outside.empty() && !verdict.rule) {
        for (const std::string& s : subjects) {
          if (!internal::ChangesRepositoryFolder(tool, s, work_dir)) continue;
          detail.reason = EscapeControls(s) +
                          " is inside a git repository's own folder, whose configuration and "
                          "hooks git runs outside the sandbox: changing it needs approval in "
                          "every mode.";
          break;
        }
      }
      for (const OutsideRead& read : detail.outside) detail.grants.push_back(ReadGrantRule(read));
      if (detail.outside.empty()) detail.grants.push_back(RememberRuleForScope(tool, first));
      return StillAllowed(Ask(ctx, tool, first, args, verdict, detail), policy, tool, args,
                          subjects);
    case Decision::Deny:
      break;
  }
  return {false, std::string(kDenyReason), std::nullopt};
}

CheckResult Gate::StillAllowed(CheckResult answered, const Policy& asked_under, std::string_view tool,
                               std::string_view args, const std::vector<std::string>& subjects) const {
  if (!answered.allowed) return answered;
  // A narrowing made while the prompt waited holds for this call too.
  LookUpNarrowings();
  Policy now;
  {
    std::shared_lock lock(mu_);
    now = policy_.Narrowed();
  }
  if (now.Mode == Decision::Deny && asked_under.Mode != Decision::Deny) {
    return {false, std::string(kDenyModeReason), std::nullopt};
  }
  if (now.Deny.size() == asked_under.Deny.size()) return answered;
  Verdict v = internal::WithReadRules(now, now.ExplainSubjects(tool, false, subjects), tool, args);
  if (v.decision == Decision::Deny) return {false, std::string(kDenyReason), std::nullopt};
  return answered;
}

void Gate::LookUpNarrowings() const {
  std::shared_ptr<Tightening> tightened;
  {
    std::shared_lock lock(mu_);
    tightened = policy_.Tightened;
  }
  if (tightened) tightened->LookUp();
}

CheckResult Gate::Ask(const Context& ctx, std::string_view tool, std::string_view subject,
                      std::string_view args, const Verdict& verdict, const AskDetail& detail) {
  if (!approver_) {
    // Only an asked change of a repository's folder says so without naming a rule.
    const bool mode_helps = verdict.rule || !detail.outside.empty() || detail.reason.empty();
    std::string reason = NoApproverReason(verdict, detail.grants, mode_helps);
    if (!detail.reason.empty()) reason = detail.reason + " " + reason;
    return {false, std::move(reason), std::nullopt};
  }
  Result<Approval> answer = approver_->ApproveCall(ctx, tool, subject, args, detail);
  if (!answer.ok()) return {false, std::string(kAbortReason), std::move(answer).error()};
  if (!answer->approved) return {false, std::string(kDeclineReason), std::nullopt};
  if (answer->remember) {
    std::function<void(const std::string&)> on_remember;
    {
      std::shared_lock lock(mu_);
      on_remember = on_remember_;
    }
    if (on_remember) {
      for (const std::string& rule_text : detail.grants) {
        on_remember(rule_text);
        if (std::optional<Rule> rule = ParseRule(rule_text)) {
          std::unique_lock lock(mu_);
          policy_.Allow.push_back(std::move(*rule));
        }
      }
    }
  }
  return {true, "", std::nullopt};
}

bool Gate::KeepsFromReading(std::string_view path) const {
  const std::string args = json::Value{{"path", std::string(path)}}.dump();
  Policy policy;
  {
    std::shared_lock lock(mu_);
    policy = policy_.Narrowed();
  }
  return internal::ReadRuleMatch(internal::Refs(policy.Deny), "read_file", args, policy.WorkDir) != nullptr ||
         internal::ReadRuleMatch(internal::Refs(policy.Ask), "read_file", args, policy.WorkDir) != nullptr;
}

bool Gate::Hides(std::string_view path) const {
  std::shared_lock lock(mu_);
  return internal::InHiddenPlace(policy_, path);
}

std::string BashCommandPrefix(std::string_view command) {
  command = TrimSpace(command);
  if (command.empty() || internal::ContainsShellSyntax(command) ||
      !BashDangerWarning(command).empty()) {
    return {};
  }
  if (RunsCodeOfItsOwn(command) || InDangerousFamily(command)) return {};
  const std::vector<std::string_view> words = internal::Fields(command);
  if (words.size() < 2) return {};
  const std::string runner = ToLowerASCII(words[0]);
  if ((runner == "bun" || runner == "npm" || runner == "pnpm" || runner == "yarn") &&
      words.size() >= 3 && ToLowerASCII(words[1]) == "run") {
    return fmt::format("{} {} {}:*", words[0], words[1], words[2]);
  }
  return fmt::format("{} {}:*", words[0], words[1]);
}

std::string RememberRuleForScope(std::string_view tool, std::string_view subject) {
  subject = TrimSpace(subject);
  if (tool == "bash" && !subject.empty()) {
    if (std::string prefix = BashCommandPrefix(subject); !prefix.empty()) {
      return "Bash(" + prefix + ")";
    }
    if (subject.find_first_of("*?") != std::string_view::npos) {
      return "Bash=" + std::string(subject);
    }
    return "Bash(" + std::string(subject) + ")";
  }
  if (IsFileMutationTool(tool)) return "Edit";
  return std::string(tool);
}

std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject) {
  return RememberRuleForScope(tool, subject);
}

std::string ReadGrantRule(const OutsideRead& read) {
  const std::string& path = read.resolved.empty() ? read.path : read.resolved;
  // The Read group matches its subject as a pattern: a path with a wildcard in its name is
  // named literally, so that it allows that one file.
  if (path.find_first_of("*?") != std::string::npos) return "Read=" + path;
  return "Read(" + path + ")";
}

}  // namespace vusk::permission
