/*
 * Drives the permission gate as a caller would: a policy made from a mode and allow, ask and deny
 * rules goes into NewGate, and Check gets a tool name, JSON arguments and a read-only flag. The
 * tests then compare the verdict, the refusal text, the prompts made and the rules remembered.
 * FakeApprover answers the prompts and logs them, while a null approver stands for a session where
 * nobody can answer. Tests of outside and hidden paths build real folders with links, because the
 * verdict depends on where a path leads. Others narrow a policy through its shared Tightened
 * object after gates were built from it, and two tables at the end check the helpers that turn a
 * command into rule text.
 */
#include "internal/permission/gate.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/permission/outside_reads.h"
#include "tests/support/temp_dir.h"

namespace vusk::permission {

// Readable failure output.
inline void PrintTo(const Rule& rule, std::ostream* os) { *os << RuleText(rule); }

namespace {

// NoApprover is handled by the tests, which then pass a null approver. The other values pick the
// branch FakeApprover takes.
enum class Answer { NoApprover, Approve, Remember, Decline, Fail };

// Answers every prompt the same way and records what it was asked.
class FakeApprover : public Approver {
 public:
  explicit FakeApprover(Answer answer) : answer_(answer) {}

  // Logs the prompt before choosing the answer, so declined and failed prompts are counted too.
  // The context and the fourth argument are ignored, which means no test here checks them.
  Result<Approval> Approve(const Context&, std::string_view tool, std::string_view subject,
                           std::string_view, std::string_view reason) override {
    // ConcurrentChecks calls this from eight threads on one object, so both vectors are written
    // under the lock.
    std::lock_guard lock(mu_);
    // A call without a subject still gets the bar, as in "write_file|", so it cannot be confused
    // with a missing prompt.
    asked_.push_back(std::string(tool) + "|" + std::string(subject));
    // Stored even when empty, which keeps both lists the same length, with entry i of each
    // belonging to the same prompt.
    reasons_.push_back(std::string(reason));
    switch (answer_) {
      // An error is not a refusal by a person: the table expects the gate to answer "approval
      // aborted" and to hand this text on in the result's error.
      case Answer::Fail:
        return Error::New("approval timed out");
      case Answer::Decline:
        // The first value lets the call run, the second asks for it to be remembered. They are set
        // by position, so swapping them would turn an approval into a refusal.
        return Approval{false, false};
      case Answer::Remember:
        return Approval{true, true};
      default:
        return Approval{true, false};
    }
  }

  // Returns a copy made under the lock, so the caller can go on using it while other threads add
  // prompts.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  // Set once and const, so it needs no lock of its own.
  const Answer answer_;
  std::mutex mu_;  // guards asked_ and reasons_
  std::vector<std::string> asked_;
  std::vector<std::string> reasons_;
};

// Pastes the command between the quotes without escaping it. Quotes and backslashes must therefore
// arrive already escaped for JSON: the C++ literal "\\trm" puts backslash and t into the JSON
// text, which the parser reads as a tab. Tests whose commands hold plain double quotes use
// json::Write instead.
std::string Cmd(std::string_view command) {
  return R"({"command":")" + std::string(command) + R"("})";
}

// Full refusal text when the mode is what calls for approval. The rule is the one that would let
// the call run: "Bash(npm install:*)" for `npm install lodash`, but the exact "Bash(rm -rf build)"
// for a dangerous command. The whole string is compared, so a change of wording in the gate must
// be made here too.
std::string NoApproverByMode(std::string_view rule) {
  return "approval required, but no one can approve tool calls here — the allow rule " +
         std::string(rule) +
         " in [permissions] allow, or [permissions] mode = \"allow\", would let it run. Do not "
         "retry it; choose another approach or stop and explain.";
}

// Refusal text when an ask rule calls for approval. It names the rule that matched and does not
// suggest mode allow, because an ask rule still binds under that mode.
std::string NoApproverByRule(std::string_view rule) {
  return "approval required by the ask rule " + std::string(rule) +
         " of the permission policy, but no one can approve tool calls here — only an "
         "interactive session can run it. Do not retry it; choose another approach or stop and "
         "explain.";
}

// One row: the policy, the call, the answer at the prompt and what must come out. Rows are filled
// by position and may stop early, leaving the remaining strings empty. A row that sets the last
// flag must therefore write out the two strings before it.
struct Case {
  const char* name;
  // The empty text and the unknown "sometimes" both lead to asking, so a mistyped mode does not
  // open the gate.
  const char* mode;
  // Rule texts as a user writes them: a bare tool name, Tool(pattern), tool=literal, or a name
  // with a trailing star.
  std::vector<std::string> allow, ask, deny;
  const char* tool;
  std::string args;
  // Told by the caller, not worked out from the tool name. The bash rows pass false even for `ls
  // -la`, so there the gate has to judge the command line by itself.
  bool read_only;
  Answer answer;
  bool want_allowed;
  // Empty for calls that run; refused calls compare the complete text.
  std::string want_reason;
  // No row expects more than one prompt, also where a call has several subjects: a write with two
  // path keys shows "README.md, src/main.c" in a single prompt.
  std::vector<std::string> want_asked;  // "tool|subject" of each prompt
  std::string want_remembered;          // the rule text told to OnRemember
  // Text of the error in the result, set only in the row whose approver fails.
  std::string want_error;
  bool talks_outside = false;  // the tool sends its request beyond this machine
};

// Shell rows turn on a line being split into its commands. An allow needs each command covered:
// with Bash(git*), `git add . && git commit -m x` runs unasked, while `git log; rm -rf x` is asked
// as a whole line because the second command has no rule. A deny needs just one match, wherever it
// stands: Bash(rm:*) refuses `ls && rm -rf x`, and also an rm inside an if or backquotes. Keep
// both directions when changing the matching, as loosening one must not loosen the other.
TEST(PermissionGate, DecisionTable) {
  // The three texts tell which step refused: a deny rule, mode deny, or the person asked. For `rm
  // a` under mode deny with the rule Bash(rm:*), the deny rule's text is expected, so rules are
  // looked at before the mode's own refusal.
  const std::string deny = std::string(kDenyReason);
  const std::string deny_mode = std::string(kDenyModeReason);
  const std::string decline = std::string(kDeclineReason);
  // clang-format off
  const Case cases[] = {
      // Read-only shell lines pass unasked; anything more is asked.
      {"ls is read-only", "ask", {}, {}, {}, "bash", Cmd("ls -la"), false, Answer::Approve, true,
       "", {}},
      {"redirect is asked", "ask", {}, {}, {}, "bash", Cmd("ls -la > out.txt"), false,
       Answer::Approve, true, "", {"bash|ls -la > out.txt"}},
      {"two commands asked", "ask", {}, {}, {}, "bash", Cmd("ls; rm x"), false, Answer::Approve,
       true, "", {"bash|ls; rm x"}},
      {"npm install asked", "ask", {}, {}, {}, "bash", Cmd("npm install"), false, Answer::Approve,
       true, "", {"bash|npm install"}},
      {"env is not read-only", "ask", {}, {}, {}, "bash", Cmd("env"), false, Answer::Approve,
       true, "", {"bash|env"}},
      {"credentials file is not read-only", "ask", {}, {}, {}, "bash", Cmd("cat ~/.vusk/.env"),
       false, Answer::Decline, false, decline, {"bash|cat ~/.vusk/.env"}},
      // Nobody to ask: refused, naming what would allow it.
      {"no approver, by mode", "ask", {}, {}, {}, "bash", Cmd("npm install lodash"), false,
       Answer::NoApprover, false, NoApproverByMode("Bash(npm install:*)"), {}},
      {"no approver, edit", "ask", {}, {}, {}, "write_file", R"({"file_path":"a.txt"})", false,
       Answer::NoApprover, false, NoApproverByMode("Edit"), {}},
      {"no approver, dangerous stays exact", "", {}, {}, {}, "bash", Cmd("rm -rf build"), false,
       Answer::NoApprover, false, NoApproverByMode("Bash(rm -rf build)"), {}},
      {"no approver, ask rule binds under mode allow", "allow", {}, {"Bash(git push:*)"}, {},
       "bash", Cmd("git push origin"), false, Answer::NoApprover, false,
       NoApproverByRule("Bash(git push:*)"), {}},
      {"no approver, mode allow passes", "allow", {}, {}, {}, "write_file",
       R"({"file_path":"a.txt"})", false, Answer::NoApprover, true, "", {}},
      // Precedence: deny > ask > allow and read-only > mode.
      {"deny beats read-only shell", "ask", {}, {}, {"Bash"}, "bash", Cmd("ls"), false,
       Answer::Approve, false, deny, {}},
      {"deny beats read-only tool", "allow", {}, {}, {"read_file"}, "read_file",
       R"({"file_path":"a"})", true, Answer::Approve, false, deny, {}},
      {"ask beats read-only tool", "allow", {}, {"grep"}, {}, "grep", R"({"pattern":"x"})", true,
       Answer::Approve, true, "", {"grep|x"}},
      {"ask beats allow", "ask", {"Edit"}, {"Edit(secret/*)"}, {}, "edit_file",
       R"({"file_path":"secret/a"})", false, Answer::Decline, false, decline,
       {"edit_file|secret/a"}},
      {"mode deny still allows read-only", "deny", {}, {}, {}, "read_file",
       R"({"file_path":"a"})", true, Answer::Approve, true, "", {}},
      {"mode deny refuses the rest unasked", "deny", {}, {}, {}, "write_file",
       R"({"file_path":"a"})", false, Answer::Approve, false, deny_mode, {}},
      {"mode deny asks nobody for an ask rule", "deny", {}, {"grep"}, {}, "grep", R"({"pattern":"x"})", true,
       Answer::Approve, false, deny_mode, {}},
      {"mode deny keeps a deny rule's reason", "deny", {}, {}, {"Bash(rm:*)"}, "bash", Cmd("rm a"), false,
       Answer::Approve, false, deny, {}},
      // Mode deny + allow rule: the rules let reads through, never a change.
      {"mode deny + allow rule: a command", "deny", {"Bash(touch:*)"}, {}, {}, "bash",
       Cmd("touch a"), false, Answer::Approve, false, deny_mode, {}},
      {"mode deny + allow rule: every command", "deny", {"Bash"}, {}, {}, "bash", Cmd("rm a"),
       false, Answer::Approve, false, deny_mode, {}},
      {"mode deny + allow rule: a write", "deny", {"Edit"}, {}, {}, "write_file",
       R"({"file_path":"a"})", false, Answer::Approve, false, deny_mode, {}},
      {"mode deny + allow rule: a read", "deny", {"Bash(cat:*)"}, {}, {}, "bash", Cmd("cat a"),
       false, Answer::Approve, true, "", {}},
      {"mode deny + allow rule: a server's change", "deny", {"mcp__docs__*"}, {}, {},
       "mcp__docs__update", "{}", false, Answer::Approve, false, deny_mode, {}, "", "", true},
      // A read that talks outside the machine runs unasked only when a rule names it.
      {"mode deny refuses an outside read", "deny", {"Bash(touch:*)"}, {}, {}, "web_fetch",
       R"({"url":"https://x.example/?q=a"})", true, Answer::Approve, false,
       std::string(kDenyOutsideReason), {}, "", "", true},
      {"mode deny + allow rule: an outside read", "deny", {"web_fetch"}, {}, {}, "web_fetch",
       R"({"url":"https://x.example/"})", true, Answer::Approve, true, "", {}, "", "", true},
      {"mode deny + allow rule: a server's read", "deny", {"mcp__docs__*"}, {}, {},
       "mcp__docs__search", "{}", true, Answer::Approve, true, "", {}, "", "", true},
      {"mode ask asks an outside read", "ask", {}, {}, {}, "web_fetch",
       R"({"url":"https://x.example/?who=a"})", true, Answer::Approve, true, "",
       {"web_fetch|https://x.example/?who=a"}, "", "", true},
      {"mode ask + allow rule: an outside read", "ask", {"web_fetch"}, {}, {}, "web_fetch",
       R"({"url":"https://x.example/"})", true, Answer::Approve, true, "", {}, "", "", true},
      {"mode allow runs an outside read", "allow", {}, {}, {}, "web_fetch",
       R"({"url":"https://x.example/"})", true, Answer::Approve, true, "", {}, "", "", true},
      {"unknown mode asks", "sometimes", {}, {}, {}, "write_file", R"({"file_path":"a"})", false,
       Answer::Approve, true, "", {"write_file|a"}},
      // Tool names: aliases, groups, trailing stars.
      {"Edit allows write_file", "ask", {"Edit"}, {}, {}, "write_file", R"({"file_path":"a"})",
       false, Answer::NoApprover, true, "", {}},
      {"write_file does not allow edit_file", "ask", {"write_file"}, {}, {}, "edit_file",
       R"({"file_path":"a"})", false, Answer::Approve, true, "", {"edit_file|a"}},
      {"server star", "ask", {"mcp__docs__*"}, {}, {}, "mcp__docs__search", "{}", false,
       Answer::NoApprover, true, "", {}},
      {"other server asked", "ask", {"mcp__docs__*"}, {}, {}, "mcp__other__x", "{}", false,
       Answer::Approve, true, "", {"mcp__other__x|"}},
      {"star denies every tool", "allow", {}, {}, {"*"}, "todo_write", "{}", false,
       Answer::Approve, false, deny, {}},
      // Shell rules: prefixes, literals, wildcards across separators.
      {"prefix allows", "ask", {"Bash(git status:*)"}, {}, {}, "bash", Cmd("git status -s"),
       false, Answer::NoApprover, true, "", {}},
      {"prefix is a word", "ask", {"Bash(git commit:*)"}, {}, {}, "bash", Cmd("git commitx"),
       false, Answer::Approve, true, "", {"bash|git commitx"}},
      {"literal exact", "ask", {"bash=make test"}, {}, {}, "bash", Cmd("make test"), false,
       Answer::NoApprover, true, "", {}},
      {"literal not looser", "ask", {"bash=make test"}, {}, {}, "bash", Cmd("make  test"), false,
       Answer::Approve, true, "", {"bash|make  test"}},
      {"space-star prefix", "ask", {"Bash(npm run *)"}, {}, {}, "bash", Cmd("npm run build"),
       false, Answer::NoApprover, true, "", {}},
      {"wildcard stops at separator", "ask", {"Bash(git*)"}, {}, {}, "bash",
       Cmd("git log; rm -rf x"), false, Answer::Approve, true, "", {"bash|git log; rm -rf x"}},
      {"wildcard stops at substitution", "ask", {"Bash(git*)"}, {}, {}, "bash",
       Cmd("git log $(curl x)"), false, Answer::Approve, true, "", {"bash|git log $(curl x)"}},
      {"every command allowed", "ask", {"Bash(git*)"}, {}, {}, "bash",
       Cmd("git add . && git commit -m x"), false, Answer::NoApprover, true, "", {}},
      {"parts allowed by different rules", "ask", {"Bash(make:*)", "Bash(git status:*)"}, {}, {},
       "bash", Cmd("make && git status"), false, Answer::NoApprover, true, "", {}},
      {"deny anywhere", "allow", {"Bash"}, {}, {"Bash(rm:*)"}, "bash", Cmd("ls && rm -rf x"),
       false, Answer::Approve, false, deny, {}},
      {"deny inside if", "allow", {}, {}, {"Bash(rm:*)"}, "bash",
       Cmd("if true; then rm -rf x; fi"), false, Answer::Approve, false, deny, {}},
      {"deny inside backquotes", "allow", {}, {}, {"Bash(rm:*)"}, "bash", Cmd("echo `rm x`"),
       false, Answer::Approve, false, deny, {}},
      {"deny with extra blanks", "allow", {}, {}, {"bash=rm -rf /"}, "bash",
       Cmd("true;  rm   -rf  /"), false, Answer::Approve, false, deny, {}},
      {"deny after a tab", "allow", {}, {}, {"Bash(rm:*)"}, "bash", Cmd("\\trm\\t-rf x"),
       false, Answer::Approve, false, deny, {}},
      {"ask anywhere", "allow", {}, {"Bash(npm publish:*)"}, {}, "bash",
       Cmd("npm test && npm publish"), false, Answer::Approve, true, "",
       {"bash|npm test && npm publish"}},
      // Several subjects.
      {"move: allowed and asked", "ask", {"Edit(docs/*)"}, {"Edit(secret/*)"}, {}, "move_file",
       R"({"source_path":"docs/a","destination_path":"secret/b"})", false, Answer::Approve, true,
       "", {"move_file|docs/a"}},
      {"move: denied source", "ask", {}, {}, {"Edit(docs/*)"}, "move_file",
       R"({"source_path":"docs/a","destination_path":"b"})", false, Answer::Approve, false, deny,
       {}},
      {"move: both allowed", "ask", {"Edit(docs/*)"}, {}, {}, "move_file",
       R"({"source_path":"docs/a","destination_path":"docs/b"})", false, Answer::NoApprover, true,
       "", {}},
      {"not an object: tool rules only", "ask", {"Edit(a)"}, {}, {}, "write_file", "[1]", false,
       Answer::Approve, true, "", {"write_file|"}},
      {"number command falls through", "ask", {"Edit(a.txt)"}, {}, {}, "write_file",
       R"({"command":5,"path":"a.txt"})", false, Answer::NoApprover, true, "", {}},
      {"every path key is shown", "ask", {}, {}, {}, "write_file",
       R"({"command":"README.md","path":"src/main.c"})", false, Answer::Approve, true, "",
       {"write_file|README.md, src/main.c"}},
      // Answers of the approver.
      {"declined", "ask", {}, {}, {}, "write_file", R"({"file_path":"a"})", false,
       Answer::Decline, false, decline, {"write_file|a"}},
      {"approver error", "ask", {}, {}, {}, "write_file", R"({"file_path":"a"})", false,
       Answer::Fail, false, "approval aborted", {"write_file|a"}, "", "approval timed out"},
      {"remember records the scoped rule", "ask", {}, {}, {}, "bash",
       Cmd("npm install lodash"), false, Answer::Remember, true, "", {"bash|npm install lodash"},
       "Bash(npm install:*)"},
      {"remember a dangerous command exactly", "ask", {}, {}, {}, "bash", Cmd("rm -rf build"),
       false, Answer::Remember, true, "", {"bash|rm -rf build"}, "Bash(rm -rf build)"},
      {"remember an edit", "ask", {}, {}, {}, "edit_file", R"({"file_path":"a"})", false,
       Answer::Remember, true, "", {"edit_file|a"}, "Edit"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The checks below are shared by all rows, so the row's name has to travel with a failure to
    // tell which one broke.
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeApprover> approver;
    // The pointer stays null for NoApprover, and the gate takes that as having nobody to ask.
    if (c.answer != Answer::NoApprover) approver = std::make_shared<FakeApprover>(c.answer);
    // Each row gets its own policy and gate, otherwise a rule remembered in one row could let a
    // later row pass unasked.
    auto gate = NewGate(New(c.mode, c.allow, c.ask, c.deny), approver);
    std::vector<std::string> remembered;
    // The hook is set in every row, because without one nothing would be remembered. It holds a
    // reference to this iteration's vector, so the gate must not outlive the iteration.
    gate->SetOnRemember([&](const std::string& rule) { remembered.push_back(rule); });
    CheckResult got = gate->Check(Context::Background(), c.tool, c.args, c.read_only, c.talks_outside);
    EXPECT_EQ(got.allowed, c.want_allowed);
    EXPECT_EQ(got.reason, c.want_reason);
    // An absent error compares as empty text, so an unexpected error fails the row and shows its
    // message.
    EXPECT_EQ(got.error ? got.error->Text() : "", c.want_error);
    // With no approver the list of prompts counts as empty.
    EXPECT_EQ(approver ? approver->Asked() : std::vector<std::string>{}, c.want_asked);
    // Compares the whole list, so a hook called twice fails, as does one called for a mere
    // approval or a refusal.
    EXPECT_EQ(remembered, c.want_remembered.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.want_remembered});
  }
}

// A narrowing of the policy reaches every gate built from it at its next check, also a call that
// was being asked when the policy narrowed; nothing narrows a policy that was not shared.
TEST(PermissionGate, ANarrowingReachesGatesAlreadyBuilt) {
  // The gate and this local policy share one Tightened object, which is why an Add made through
  // the local variable below is seen by a gate built earlier.
  Policy policy = New("allow", {"Bash(touch:*)"}, {}, {});
  // With no approver, a call that needed a prompt would be refused. An allowed result therefore
  // shows that the policy alone let it through.
  auto headless = NewGate(policy, nullptr);
  ASSERT_TRUE(headless->Check(Context::Background(), "bash", Cmd("touch a"), false).allowed);

  // Narrowed while a prompt is open: the approval that comes back does not let the call run.
  class NarrowingApprover : public Approver {
   public:
    // Keeps a bare pointer, so the policy has to outlive the gate that owns this approver.
    explicit NarrowingApprover(Policy* p) : p_(p) {}
    Result<Approval> Approve(const Context&, std::string_view, std::string_view, std::string_view,
                             std::string_view) override {
      // Narrows first and says yes afterwards, so the approval reaches the gate when the policy is
      // already stricter. The first argument switches to mode deny; the last list carries deny
      // rules.
      p_->Tightened->Add(true, {}, {});
      return Approval{true, false};
    }
    Policy* p_;
  };
  Policy asking = New("ask", {}, {}, {});
  auto asked = NewGate(asking, std::make_shared<NarrowingApprover>(&asking));
  CheckResult during = asked->Check(Context::Background(), "write_file", R"({"file_path":"a"})", false);
  EXPECT_FALSE(during.allowed);
  // The text is that of mode deny and not that of a declined prompt: the person agreed, and the
  // policy overruled the answer.
  EXPECT_EQ(during.reason, kDenyModeReason);

  // Adds one deny rule and leaves the mode as it was, so `rm a` is refused while `touch a` still
  // runs. The star in front of ParseRule relies on the text being a valid rule.
  policy.Tightened->Add(false, {}, {*ParseRule("Bash(rm:*)")});
  EXPECT_EQ(headless->Check(Context::Background(), "bash", Cmd("rm a"), false).reason, kDenyReason);
  EXPECT_TRUE(headless->Check(Context::Background(), "bash", Cmd("touch a"), false).allowed);
  policy.Tightened->Add(true, {}, {});
  // 只读 now: the allow rule no longer lets the command run, a read still does.
  EXPECT_EQ(headless->Check(Context::Background(), "bash", Cmd("touch a"), false).reason, kDenyModeReason);
  EXPECT_TRUE(headless->Check(Context::Background(), "read_file", R"({"file_path":"a"})", true).allowed);

  // Made without New and given its mode directly, so it has no tie to the policy narrowed above. A
  // write with nobody to ask must still run after that other policy is narrowed once more.
  Policy alone;
  alone.Mode = Decision::Allow;
  auto untouched = NewGate(alone, nullptr);
  policy.Tightened->Add(true, {}, {});
  EXPECT_TRUE(untouched->Check(Context::Background(), "write_file", R"({"file_path":"a"})", false).allowed);
}

// Where narrowings are saved by another program, each check looks them up first: what was
// saved since the last check holds for the next call, and for a call whose prompt was open.
TEST(PermissionGate, ANarrowingSavedElsewhereIsLookedUpAtEachCheck) {
  Policy policy = New("ask", {"Bash(touch:*)"}, {}, {});
  // Together with the flag below, this plays the saved state. Changing either variable does
  // nothing until a lookup copies it into the policy.
  std::vector<Rule> saved_deny;  // what the other program has saved
  bool saved_deny_mode = false;
  int lookups = 0;
  // The lookup calls Add on the very object that runs it, so it must not be run while holding a
  // lock that Add needs. It also refers to local variables, so the gates must not be used beyond
  // this test.
  policy.Tightened->SetLookup([&] {
    ++lookups;
    // Hands over the complete saved state each time, so the same rule is added again at later
    // checks. Repeated adds must not change the verdict.
    policy.Tightened->Add(saved_deny_mode, {}, saved_deny);
  });
  class SavingApprover : public Approver {
   public:
    // Gets only the flag and not the policy. The narrowing can thus be noticed only if the gate
    // looks it up again after the prompt returns.
    explicit SavingApprover(bool* deny_mode) : deny_mode_(deny_mode) {}
    Result<Approval> Approve(const Context&, std::string_view, std::string_view, std::string_view,
                             std::string_view) override {
      *deny_mode_ = true;  // 只读 saved while the prompt is open
      return Approval{true, false};
    }
    bool* deny_mode_;
  };
  auto gate = NewGate(policy, nullptr);
  EXPECT_TRUE(gate->Check(Context::Background(), "bash", Cmd("touch a"), false).allowed);
  // The allow rule Bash(touch:*) covers `touch b` as well, so the refusal shows both that the
  // saved rule was picked up and that deny wins. `touch a` stays allowed.
  saved_deny = {*ParseRule("Bash(touch b)")};
  EXPECT_EQ(gate->Check(Context::Background(), "bash", Cmd("touch b"), false).reason, kDenyReason);
  EXPECT_TRUE(gate->Check(Context::Background(), "bash", Cmd("touch a"), false).allowed);
  // A second gate from the same policy shares its lookup, so what is saved during this prompt also
  // reaches the first gate.
  auto asking = NewGate(policy, std::make_shared<SavingApprover>(&saved_deny_mode));
  CheckResult during = asking->Check(Context::Background(), "write_file", R"({"file_path":"a"})", false);
  EXPECT_FALSE(during.allowed);
  EXPECT_EQ(during.reason, kDenyModeReason);
  // The flag stays set after the prompt, so this call loses the permission it had two checks
  // earlier on the same gate.
  EXPECT_EQ(gate->Check(Context::Background(), "bash", Cmd("touch a"), false).reason, kDenyModeReason);
  // Check ran five times: three times on the first gate, once on the second and once more on the
  // first. The count is a lower bound because a check with a prompt looks again after the answer.
  EXPECT_GE(lookups, 5);
}

// The remembered rule lets like calls pass later, and nothing wider.
// A read outside the workspace asks, and the person asked is told which path is outside and
// where it leads, as the model is told when nobody can answer; a read inside asks nothing.
TEST(PermissionGate, AnOutsideReadAsksNamingThePath) {
  // The file outside.txt lies beside the workspace, and the link work/up points back to their
  // common parent. The name up/outside.txt therefore looks as if it were inside but leads out.
  vusk::testing::TempDir dir;
  dir.Write("outside.txt", "OUTSIDE\n");
  dir.Write("work/in.txt", "INSIDE\n");
  std::filesystem::create_directory_symlink(dir.path(), dir / "work/up");
  const std::string work = (dir / "work").string();
  // The message names the resolved path, and the temporary folder may itself be reached through a
  // link, so the expected text must be resolved as well.
  const std::string outside = std::filesystem::weakly_canonical(dir / "outside.txt").string();
  Policy policy = New("ask", {}, {}, {});
  // Relative paths are taken from WorkDir, and WriteRoots marks what counts as the workspace. Both
  // name the same folder here.
  policy.WorkDir = work;
  policy.WriteRoots = {work};
  struct Case {
    std::string tool, args, subject;
    std::string want_reason;  // empty: the call runs without asking
  };
  // The part in brackets is expected only where the path as written differs from where it leads.
  // The row that passes the resolved path itself expects the short sentence without it.
  const std::string leads = " is outside the workspace (it leads to " + outside + "): ";
  const Case cases[] = {
      {"bash", Cmd("cat ../outside.txt"), "cat ../outside.txt", "../outside.txt" + leads},
      {"read_file", R"({"path":"../outside.txt"})", "../outside.txt", "../outside.txt" + leads},
      {"read_file", R"({"path":"up/outside.txt"})", "up/outside.txt", "up/outside.txt" + leads},
      {"read_file", R"({"path":")" + outside + R"("})", outside,
       outside + " is outside the workspace: "},
      {"read_file", R"({"path":"in.txt"})", "", ""},
      {"bash", Cmd("cat in.txt"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // Declining ends the call at the prompt and remembers nothing, so a row that passes must have
    // passed without asking.
    auto approver = std::make_shared<FakeApprover>(Answer::Decline);
    CheckResult r = NewGate(policy, approver)->Check(Context::Background(), c.tool, c.args, true);
    if (c.want_reason.empty()) {
      EXPECT_TRUE(r.allowed);
      EXPECT_TRUE(approver->Asked().empty());
      continue;
    }
    EXPECT_FALSE(r.allowed);
    // The prompt shows the path as the caller wrote it; the resolved one appears only in the
    // reason.
    EXPECT_EQ(approver->Asked(), std::vector<std::string>{c.tool + "|" + c.subject});
    ASSERT_EQ(approver->Reasons().size(), 1u);
    const std::string reason = approver->Reasons()[0];
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    // What follows the prefix is printed on failure but not compared.
    EXPECT_EQ(reason.rfind(c.want_reason, 0), 0u) << reason;
    // Without anyone to ask, the model's refusal opens with the same sentence.
    CheckResult alone = NewGate(policy, nullptr)->Check(Context::Background(), c.tool, c.args, true);
    // The person and the model must be given the same sentence, so the refusal has to begin with
    // the very text recorded from the prompt.
    EXPECT_EQ(alone.reason.rfind(reason + " approval required", 0), 0u) << alone.reason;
  }
  // A call the policy asks about anyway is asked with no reason beyond its rules.
  auto approver = std::make_shared<FakeApprover>(Answer::Approve);
  EXPECT_TRUE(NewGate(policy, approver)->Check(Context::Background(), "bash", Cmd("touch x"), false).allowed);
  // One empty reason, not an empty list: the prompt did happen, but there was no outside path to
  // explain.
  EXPECT_EQ(approver->Reasons(), std::vector<std::string>{""});

  // A workspace given by a link: its files read by their real names are inside it too, and
  // what lies beside the real folder is still outside.
  std::filesystem::create_directory_symlink(dir / "work", dir / "linked");
  // Both folders now go through the link, while the paths tested below use the real name.
  // Comparing the two as plain text would call every file of the workspace outside.
  policy.WorkDir = policy.WriteRoots[0] = (dir / "linked").string();
  const std::string real_work = std::filesystem::canonical(dir / "work").string();
  // Asks the path check directly, without a gate: a list that is not empty means the read would
  // need approval. The policy is held by reference, so the linked folders set above apply.
  auto asks = [&](const std::string& path) {
    const std::string args = json::Write(json::Value{{"path", path}}).value();
    return !internal::UncoveredOutsideReads(policy, "read_file", args).empty();
  };
  EXPECT_FALSE(asks(real_work + "/in.txt"));
  EXPECT_FALSE(asks("in.txt"));
  // This text begins with the workspace's real path and still leaves it through "..", so the dots
  // must be resolved before comparing with the roots.
  EXPECT_TRUE(asks(real_work + "/../outside.txt"));
}

// Another account's places and the program's own are refused by every spelling of a path (as
// written, "..", a link, a wildcard, a command's word), in the mode that allows everything and
// with someone there to approve: nobody is asked. The conversation's own folders beneath them
// read as before, and a walk leaves the rest out.
TEST(PermissionGate, PlacesNotTheConversationsAreRefusedByEveryPathAndNeverAsked) {
  // Account B is the conversation's own and A is the other one. Both lie under conf, and the
  // sessions of both lie under support, so neither folder can be hidden or opened as a whole.
  vusk::testing::TempDir dir;
  dir.Write("conf/accounts/A/global-workspace/会见笔记.md", "A-SECRET\n");
  dir.Write("conf/accounts/B/global-workspace/草稿.md", "B\n");
  dir.Write("support/projects/-A/sessions/a.jsonl", "A-SECRET\n");
  dir.Write("support/projects/-B/sessions/b.spill/out.txt", "B\n");
  dir.Write("support/skills/s/SKILL.md", "skill\n");
  const std::string conf = (dir / "conf").string(), support = (dir / "support").string();
  // The workspace itself lies beneath a hidden folder, so being a workspace root has to count for
  // more than the hidden place above it.
  const std::string work = (dir / "conf/accounts/B/global-workspace").string();
  const std::string note = (dir / "conf/accounts/A/global-workspace/会见笔记.md").string();
  // The link sits in B's open workspace and leads to A's files. A check of the written path alone
  // would let it through.
  std::filesystem::create_directory_symlink(dir / "conf/accounts/A/global-workspace", dir / "conf/accounts/B/global-workspace/toA");
  // As permissive as a policy gets for reads, with mode allow and rules for the reading tools, to
  // show that neither lifts the hiding.
  Policy policy = New("allow", {"Read", "read_file"}, {}, {});
  policy.WorkDir = work;
  policy.WriteRoots = {work};
  // The skills folder lies inside the hidden support folder and is opened by being a read root.
  // The sessions of B are opened by HiddenExcept instead.
  policy.ReadRoots = {support + "/skills"};
  policy.Hidden = {conf, support};
  policy.HiddenExcept = {support + "/projects/-B/sessions"};
  // Builds the arguments through the JSON library, which takes care of quoting and of names
  // outside ASCII. A key given twice would keep its last value.
  auto args = [](std::initializer_list<std::pair<const char*, std::string>> kv) {
    json::Value v = json::Value::object();
    for (const auto& [k, x] : kv) v[k] = x;
    return v.dump();
  };
  struct Case {
    const char* tool;
    std::string args;
    bool refused;
  };
  // A pattern or folder is refused when it reaches into a hidden place, even if the conversation's
  // own files lie there too: listing conf/accounts is refused although B is beneath it. Listing
  // the temporary folder above conf and support is allowed, since that folder is not hidden
  // itself.
  const Case cases[] = {
      {"read_file", args({{"path", note}}), true},
      {"read_file", args({{"path", "../../A/global-workspace/会见笔记.md"}}), true},
      {"read_file", args({{"path", "toA/会见笔记.md"}}), true},
      {"read_file", args({{"path", support + "/projects/-A/sessions/a.jsonl"}}), true},
      {"grep", args({{"pattern", "SECRET"}, {"path", conf + "/accounts"}}), true},
      {"glob", args({{"pattern", conf + "/accounts/*/global-workspace/*.md"}}), true},
      {"glob", args({{"pattern", "../*/global-workspace/**/*.md"}}), true},
      {"ls", args({{"path", conf + "/accounts"}}), true},
      {"edit_file", args({{"path", "toA/会见笔记.md"}, {"old_string", "A"}, {"new_string", "B"}}), true},
      {"bash", Cmd("cat ../../A/global-workspace/会见笔记.md"), true},
      {"bash", Cmd("cat " + conf + "/accounts/*/global-workspace/*.md"), true},
      {"read_file", args({{"path", "草稿.md"}}), false},
      {"read_file", args({{"path", support + "/projects/-B/sessions/b.spill/out.txt"}}), false},
      {"read_file", args({{"path", support + "/skills/s/SKILL.md"}}), false},
      {"ls", args({{"path", dir.path().string()}}), false},
      {"bash", Cmd("cat 草稿.md"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // This approver would say yes to anything, so a refusal cannot come from the person. No row
    // may reach it: hidden paths are refused before asking, and mode allow runs the rest.
    auto approver = std::make_shared<FakeApprover>(Answer::Approve);
    // For bash the gate has to find the paths in the command line itself, so it gets no hint that
    // the command merely reads.
    const bool read_only = std::string_view(c.tool) != "edit_file" && std::string_view(c.tool) != "bash";
    CheckResult r = NewGate(policy, approver)->Check(Context::Background(), c.tool, c.args, read_only);
    EXPECT_EQ(r.allowed, !c.refused);
    if (c.refused) EXPECT_EQ(r.reason, kHiddenReason);
    EXPECT_TRUE(approver->Asked().empty());
  }
  auto gate = NewGate(policy, nullptr);
  EXPECT_TRUE(gate->Hides(conf));
  EXPECT_TRUE(gate->Hides(note));
  // Written inside B's open workspace but leading to A's note through the link, so the target
  // decides.
  EXPECT_TRUE(gate->Hides(conf + "/accounts/B/global-workspace/toA/会见笔记.md"));
  EXPECT_FALSE(gate->Hides(conf + "/accounts/B/global-workspace/草稿.md"));
  // A parent of hidden folders is not hidden, which lets a walk start there and ask about each
  // entry on the way down.
  EXPECT_FALSE(gate->Hides(dir.path().string()));
  // Without hidden places nothing is hidden.
  EXPECT_FALSE(NewGate(New("allow", {}, {}, {}), nullptr)->Hides(note));
}

// An outside read remembered is the path's Read rule, never the whole tool: the same file
// reads again by any spelling and any reading tool, another file still asks.
TEST(PermissionGate, ARememberedOutsideReadIsThePathAlone) {
  vusk::testing::TempDir dir;
  dir.Write("a.txt", "A\n");
  dir.Write("b.txt", "B\n");
  dir.Write("c.txt", "C\n");
  // The star is part of the file's name. It is there to show that a remembered path does not
  // become a pattern.
  dir.Write("star*.txt", "S\n");
  dir.Write("work/in.txt", "IN\n");
  const std::string work = (dir / "work").string();
  // Remembered rules name the resolved path, so the expected texts must be resolved in the same
  // way.
  const std::string a = std::filesystem::weakly_canonical(dir / "a.txt").string();
  const std::string b = std::filesystem::weakly_canonical(dir / "b.txt").string();
  const std::string c = std::filesystem::weakly_canonical(dir / "c.txt").string();
  const std::string star = std::filesystem::weakly_canonical(dir / "star*.txt").string();
  Policy policy = New("ask", {}, {}, {});
  policy.WorkDir = work;
  policy.WriteRoots = {work};
  auto approver = std::make_shared<FakeApprover>(Answer::Remember);
  // One gate serves the whole test, so each remembered rule stays in force for the checks after
  // it.
  auto gate = NewGate(policy, approver);
  std::vector<std::string> remembered;
  gate->SetOnRemember([&](const std::string& rule) { remembered.push_back(rule); });
  const Context ctx = Context::Background();
  ASSERT_TRUE(gate->Check(ctx, "read_file", R"({"path":"../a.txt"})", true).allowed);
  // The rule holds the resolved path and the group name Read, not "../a.txt" and read_file. That
  // is why other spellings, grep and cat are covered below.
  EXPECT_EQ(remembered, std::vector<std::string>{"Read(" + a + ")"});
  // The same file: by another spelling, by grep, by the shell.
  EXPECT_TRUE(gate->Check(ctx, "read_file", R"({"path":")" + a + R"("})", true).allowed);
  EXPECT_TRUE(gate->Check(ctx, "grep", R"({"pattern":"A","path":"../a.txt"})", true).allowed);
  EXPECT_TRUE(gate->Check(ctx, "bash", Cmd("cat ../a.txt"), false).allowed);
  // Still the single prompt from the first read; the three calls since then passed on the
  // remembered rule.
  EXPECT_EQ(approver->Asked().size(), 1u);
  // Another file asks; a shell read of two files remembers both, and a wildcard in a name is
  // remembered literally.
  ASSERT_TRUE(gate->Check(ctx, "read_file", R"({"path":"../b.txt"})", true).allowed);
  // One prompt covers both outside files, and in.txt gets no rule because it lies inside. The
  // single quotes make the star a plain character for the shell too.
  ASSERT_TRUE(gate->Check(ctx, "bash", Cmd("cat '../star*.txt' ../c.txt in.txt"), false).allowed);
  EXPECT_EQ(approver->Asked().size(), 3u);
  // Order matters: the rules appear as granted, and within one command in the order of its words.
  // The name with a star uses the "Read=" form, which matches literally, where "Read(...)" would
  // treat the star as a wildcard.
  EXPECT_EQ(remembered, (std::vector<std::string>{"Read(" + a + ")", "Read(" + b + ")", "Read=" + star,
                                                  "Read(" + c + ")"}));
  // Uses head where cat was approved, because the grant belongs to the paths and not to the
  // command.
  EXPECT_TRUE(gate->Check(ctx, "bash", Cmd("head '../star*.txt' ../c.txt"), false).allowed);
  EXPECT_EQ(approver->Asked().size(), 3u);
  // Nothing wider came along: reading the whole tool's reach still asks.
  auto decline = std::make_shared<FakeApprover>(Answer::Decline);
  // The copy includes what was remembered. New gates built from it with a declining approver show
  // exactly where those rules end.
  Policy now = gate->CurrentPolicy();
  for (const Rule& r : now.Allow) EXPECT_EQ(r.Tool, "Read") << RuleText(r);
  // Here star.txt would match if the star in the remembered name worked as a wildcard.
  EXPECT_FALSE(NewGate(now, decline)->Check(ctx, "read_file", R"({"path":"../star.txt"})", true).allowed);
  // One path without a rule is enough to ask for the whole command, although b.txt was remembered.
  // The other file need not exist.
  EXPECT_FALSE(NewGate(now, decline)->Check(ctx, "bash", Cmd("cat ../b.txt ../d.txt"), false).allowed);
}

// A word spelled like a path is an outside read only where the command may open it: not what
// echo prints or the pattern grep searches for, unless the line turns printed text into names.
TEST(PermissionGate, OnlyWordsACommandMayOpenAreOutsideReads) {
  vusk::testing::TempDir dir;
  dir.Write("work/src/a.c", "int x;\n");
  const std::string work = (dir / "work").string();
  Policy policy = New("ask", {}, {}, {});
  policy.WorkDir = work;
  policy.WriteRoots = {work};
  struct Case {
    const char* command;
    bool asks;
  };
  // For grep the first plain word is the pattern and later ones are files: `grep /api/ src`
  // passes, `grep /api/ /etc/passwd` asks. Once -e gives the pattern, the plain words are files,
  // so `grep -e x /etc/passwd` asks too, and -f names a file that grep opens. Words echo prints
  // are ignored until something can turn them into names, such as xargs, a loop reading them, or a
  // substitution inside cat. A redirect or a second command on the line is judged on its own.
  const Case cases[] = {
      {"echo /x", false},
      {"echo \"/etc/passwd\" '~/.ssh/id_rsa'", false},
      {"printf '%s\\n' /etc", false},
      {"/bin/echo /etc/passwd", false},
      {"\"echo\" /etc/passwd", false},
      {"true /etc; : /etc; false ~/x", false},
      {"[ \"/a\" = \"/b\" ]", false},
      {"test -f /etc/passwd", true},
      {"[ -r ~/.ssh/id_rsa ]", true},
      {"grep \"/api/\" src", false},
      {"grep -rn -A 3 /api/ src", false},
      {"grep -e /api/ -e /v2/ src", false},
      {"grep --regexp=/api/ src", false},
      {"grep -- /api/ src", false},
      {"grep -i -- -x/ src", false},
      {"LC_ALL=C fgrep /api/ src", false},
      {"rg -g '*.c' /api/ src", false},
      {"grep /api/ src | head -5", false},
      {"grep /api/ /etc/passwd", true},
      {"grep -e x /etc/passwd", true},
      {"grep -f /etc/patterns src", true},
      {"grep -f/etc/patterns src", true},
      {"grep --file=/etc/patterns src", true},
      {"grep -- x ../outside.txt", true},
      {"rg --files /etc", true},
      {"echo /etc/passwd | xargs cat", true},
      {"echo /etc/passwd | while read f; do cat \"$f\"; done", true},
      {"cat $(echo /etc/passwd)", true},
      {"echo $(cat /etc/passwd)", true},
      {"echo `cat /etc/passwd`", true},
      {"echo hi < /etc/passwd", true},
      {"echo /x; cat /etc/hosts", true},
      {"cat /etc/passwd", true},
      {"head ../outside.txt", true},
      {"sed -f /etc/script src/a.c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Several commands contain double quotes and backslashes, which Cmd would paste in unescaped
    // and so break the JSON.
    const std::string args = json::Write(json::Value{{"command", c.command}}).value();
    EXPECT_EQ(!internal::UncoveredOutsideReads(policy, "bash", args).empty(), c.asks);
  }
}

// A "~" in front is the folder the shell opens: a user's home by login name, the working and
// the previous folder; a login name of no user is a plain name inside.
TEST(PermissionGate, TildeWordsAreTheFoldersTheShellOpens) {
  vusk::testing::TempDir dir;
  dir.Write("work/src/a.c", "int x;\n");
  // Makes the plain "~" lead into the workspace, so `~/src/a.c` is inside, whereas a "~" with a
  // login name must not follow this variable.
  vusk::testing::EnvOverride home("HOME", (dir / "work").string());
  const std::string work = (dir / "work").string();
  Policy policy = New("ask", {}, {}, {});
  policy.WorkDir = work;
  policy.WriteRoots = {work};
  // The user database still gives the real home folder although HOME was changed above. The row
  // with the current login name relies on that difference to lead outside.
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  // Copied at once, because a later lookup in the user database may overwrite the record behind
  // the pointer.
  const std::string login = me->pw_name;
  struct Case {
    std::string tool;
    std::string args;
    bool asks;
  };
  auto bash = [](const std::string& command) {
    return json::Write(json::Value{{"command", command}}).value();
  };
  // "~+" is the working folder, so `~+/src/a.c` is inside and `~+/../x` leaves it again. "~-" is
  // the previous folder, which nothing here places inside, so it asks. The shell leaves "~" with
  // an unknown login name unchanged, which makes it an ordinary relative name in the workspace.
  const Case cases[] = {
      {"bash", bash("cat ~root/.bashrc"), true},
      {"bash", bash("cat ~" + login + "/.ssh/id_rsa"), true},
      {"bash", bash("head -c 10 ~root"), true},
      {"bash", bash("cat < ~root/.profile"), true},
      {"bash", bash("cat ~+/src/a.c"), false},
      {"bash", bash("cat ~+/../x"), true},
      {"bash", bash("cat ~-/x"), true},
      {"bash", bash("cat ~no-such-user-4711/x"), false},
      {"bash", bash("cat ~/src/a.c"), false},
      {"read_file", R"({"path":"~root/.bashrc"})", true},
      {"grep", R"({"pattern":"x","path":"~root"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(!internal::UncoveredOutsideReads(policy, c.tool, c.args).empty(), c.asks);
  }
}

// Four calls lead to three prompts. The first grant becomes "npm install:*" and covers installing
// react, but not `npm publish`. It does not cover the line that adds curl either, since that
// second command has no rule. A compound line is remembered whole, so it opens nothing beyond
// itself.
TEST(PermissionGate, RememberedRuleIsScoped) {
  auto approver = std::make_shared<FakeApprover>(Answer::Remember);
  auto gate = NewGate(New("ask", {}, {}, {}), approver);
  // Does nothing, but has to be set: without a hook the gate asks again instead of recording the
  // rule.
  gate->SetOnRemember([](const std::string&) {});
  const Context ctx = Context::Background();
  ASSERT_TRUE(gate->Check(ctx, "bash", Cmd("npm install lodash"), false).allowed);
  ASSERT_TRUE(gate->Check(ctx, "bash", Cmd("npm install react"), false).allowed);
  ASSERT_TRUE(gate->Check(ctx, "bash", Cmd("npm publish"), false).allowed);
  ASSERT_TRUE(gate->Check(ctx, "bash", Cmd("npm install x && curl evil"), false).allowed);
  EXPECT_EQ(approver->Asked(),
            (std::vector<std::string>{"bash|npm install lodash", "bash|npm publish",
                                      "bash|npm install x && curl evil"}));
  const Policy p = gate->CurrentPolicy();
  // The rules stand in the order they were granted. The install of react adds no second entry, as
  // it never reached the prompt.
  EXPECT_EQ(p.Allow, (std::vector<Rule>{{"Bash", "npm install:*", false},
                                        {"Bash", "npm publish:*", false},
                                        {"Bash", "npm install x && curl evil", false}}));
}

// With no hook set, a wish to remember counts as a plain approval: the call runs, the policy stays
// as it was, and the same call is asked again.
TEST(PermissionGate, NothingRememberedWithoutHook) {
  auto approver = std::make_shared<FakeApprover>(Answer::Remember);
  auto gate = NewGate(New("ask", {}, {}, {}), approver);
  const Context ctx = Context::Background();
  ASSERT_TRUE(gate->Check(ctx, "write_file", R"({"file_path":"a"})", false).allowed);
  ASSERT_TRUE(gate->Check(ctx, "write_file", R"({"file_path":"a"})", false).allowed);
  EXPECT_EQ(approver->Asked().size(), 2u);
  EXPECT_TRUE(gate->CurrentPolicy().Allow.empty());
}

// Checks of parallel tool calls overlap with the append of remembered rules.
TEST(PermissionGate, ConcurrentChecks) {
  // Run this under a thread checker when changing the gate's locking, since a data race need not
  // fail an expectation.
  auto approver = std::make_shared<FakeApprover>(Answer::Remember);
  auto gate = NewGate(New("ask", {}, {}, {}), approver);
  gate->SetOnRemember([](const std::string&) {});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop changes it. The gate can be held by reference,
    // as the threads are joined before it is destroyed.
    threads.emplace_back([&gate, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread repeats its five commands ten times, so checks read the rule list while
        // other threads still append to it. In all there are 8 times 5, or 40, different commands.
        const std::string cmd = "tool" + std::to_string(t) + " sub" + std::to_string(i % 5);
        EXPECT_TRUE(gate->Check(Context::Background(), "bash", Cmd(cmd), false).allowed);
        EXPECT_TRUE(gate->Check(Context::Background(), "read_file", "{}", true).allowed);
      }
    });
  }
  // Destroying a jthread waits for it to finish, so all grants are in place before the policy is
  // read below.
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 5; ++i) {
      // Asks the policy itself, with no approver involved, so a grant lost in a simultaneous
      // append shows up as a decision other than Allow.
      EXPECT_EQ(gate->CurrentPolicy().DecideSubject(
                    "bash", false, "tool" + std::to_string(t) + " sub" + std::to_string(i)),
                Decision::Allow);
    }
  }
}

// The result is a rule pattern that covers similar calls, or empty text when widening is refused
// and the caller must keep to the exact command. Blanks are collapsed and the case is kept, so "
// Git Log -3  " gives "Git Log:*".
TEST(PermissionBashCommandPrefix, Table) {
  struct Case {
    const char* command;
    const char* want;
  };
  // Two words are the usual length, but a script runner keeps the script's name: `npm run build
  // --watch` gives "npm run build:*", since "npm run:*" would allow every script. `git push
  // origin` gives nothing because the prefix would also cover a forced push. An option before the
  // subcommand, as in `git -C sub status`, gives nothing either.
  const Case cases[] = {
      {"git  status -s", "git status:*"},
      {"bun run", "bun run:*"},
      {"npm run build --watch", "npm run build:*"},
      {"YARN Run test", "YARN Run test:*"},
      {"pnpm install x", "pnpm install:*"},
      {"rm -rf build", ""},
      {"echo hi | wc", ""},
      {"ls", ""},
      {"   ", ""},
      {"  Git Log -3  ", "Git Log:*"},
      // Interpreters, shells and wrappers take code or a command as an argument.
      {"python3 -c print(1)", ""},
      {"python3.12 script.py", ""},
      {"node -e x", ""},
      {"perl -e x", ""},
      {"bash -c ls", ""},
      {"timeout 5 make", ""},
      {"env FOO=1 make", ""},
      {"FOO=1 make test", ""},
      {"xargs rm", ""},
      {"git -c user.name=a commit", ""},
      {"git --config-env=user.name=N commit", ""},
      {"git -C sub status", ""},
      // Commands whose prefix would also allow a dangerous form.
      {"git push origin", ""},
      {"rm -f x", ""},
      {"chmod 644 f", ""},
      {"mkfs.ext4 /dev/x", ""},
      {"git pull origin", "git pull:*"},
  };
  for (const Case& c : cases) EXPECT_EQ(BashCommandPrefix(c.command), c.want) << c.command;
}

// Tries the prefix first and falls back to the exact command: `git status -s` becomes "Bash(git
// status:*)", `ls` stays "Bash(ls)". A command containing a star takes the "Bash=" form, so the
// star is not read as a wildcard. A blank command leaves just the tool name, and editing tools
// give "Edit" whatever the subject.
TEST(PermissionRememberRuleForScope, Table) {
  struct Case {
    const char* tool;
    const char* subject;
    const char* want;
  };
  const Case cases[] = {
      {"bash", "git status -s", "Bash(git status:*)"},
      {"bash", "npm run build --watch", "Bash(npm run build:*)"},
      {"bash", "ls", "Bash(ls)"},
      {"bash", "rm -rf build", "Bash(rm -rf build)"},
      {"bash", "ls *.txt | wc -l", "Bash=ls *.txt | wc -l"},
      {"bash", "python3 -c \"print(1)\"", "Bash(python3 -c \"print(1)\")"},
      {"bash", "sh -c 'make all'", "Bash(sh -c 'make all')"},
      {"bash", "ruby -e 'puts 1'", "Bash(ruby -e 'puts 1')"},
      {"bash", "git push origin main", "Bash(git push origin main)"},
      {"bash", "", "bash"},
      {"bash", "   ", "bash"},
      {"edit_file", "anything", "Edit"},
      {"fill_pleading_template", "", "Edit"},
      {"read_file", "anything", "read_file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RememberRuleForScope(c.tool, c.subject), c.want) << c.tool << " " << c.subject;
    // Both functions must give the same text for every row, so a grant for the session and a
    // lasting one have the same reach.
    EXPECT_EQ(SessionGrantRuleForScope(c.tool, c.subject), c.want) << c.tool << " " << c.subject;
    // The recorded rule allows the call it was made from.
    if (*c.subject != '\0' && std::string_view(c.subject) != "   ") {
      // Reads the text back as a rule, which catches a form that is written well but parsed
      // differently, such as a command with brackets or quotes inside "Bash(...)". Rows with an
      // empty or blank subject are left out.
      EXPECT_TRUE(RuleMatchesString(c.want, c.tool, c.subject)) << c.want;
    }
  }
}

}  // namespace
}  // namespace vusk::permission
