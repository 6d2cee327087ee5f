// Approvals and questions through a real agent and permission gate: prompts, session grants,
// remembered rules, approval modes and plan auto-approval, and their audit records.
#include <gtest/gtest.h>

#include "internal/control/control_test_util.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/permission/gate.h"

namespace vusk::control {
namespace {

using namespace testpeer;

// Calls of a recording tool, by argument text.
struct Ran {
  // Guards calls, since the tool can add an entry on the agent's side while the test thread asks
  // for the size.
  std::mutex mu;
  // In the order the tool ran. A test that indexes this directly does so after TurnDone, when the
  // turn can add nothing more.
  std::vector<std::string> calls;
  void Add(std::string_view a) {
    std::lock_guard lock(mu);
    calls.emplace_back(a);
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// The tool's function holds its own shared_ptr, so the record outlives the test's local variable
// if the registry does. The tests here register their tools before Start.
void AddRecordingTool(Harness& h, const std::string& name, std::shared_ptr<Ran> ran) {
  h.registry->Add(agent::testpeer::Tool(name, false, [ran](const tool::CallContext&, std::string_view args) {
    ran->Add(args);
    return tool::CallResult("ok");
  }));
}

// An audit that can't be read and one with no record of the type both give an empty vector, so
// callers assert the size before they index.
std::vector<json::Value> AuditOf(Harness& h, const std::string& type) {
  std::vector<json::Value> out;
  auto snap = h.c->SessionAudit();
  if (!snap.ok()) return out;
  for (auto& r : snap->second) {
    if (r.Type == type) out.push_back(*json::Parse(r.Data));
  }
  return out;
}

// Falls back to asking and also carries an explicit ask rule for npm commands. The plan test rests
// on that difference: write_file meets just the fallback, while npm publish meets the rule.
permission::Policy AskBash() { return permission::New("ask", {}, {"Bash(npm:*)"}, {}); }

// Four scripted replies serve two turns: in each, a reply with a call runs the tool and the text
// reply after it ends the turn.
TEST(ControlApprovals, SessionGrantLetsALikeCallPass) {
  Harness h({{Call("c1", "bash", R"({"command":"npm install lodash"})")},
             {Text("installed")},
             {Call("c2", "bash", R"({"command":"npm install react"})")},
             {Text("again")}});
  auto ran = std::make_shared<Ran>();
  AddRecordingTool(h, "bash", ran);
  h.Start([](Options& o) { o.Policy = AskBash(); });
  // Comes before the first Submit, because the turn has to be able to stop at a prompt. The test
  // that leaves this out gets a refusal and no ApprovalRequest.
  h.c->EnableInteractiveApproval();
  h.c->Submit("install lodash");
  // The turn now stands at the prompt and can't end until it is answered. ASSERT is needed, as the
  // next line indexes the first request.
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  auto req = h.sink->OfKind(event::Kind::ApprovalRequest)[0].Approval;
  EXPECT_EQ(req.ID, "1");
  EXPECT_EQ(req.Tool, "bash");
  EXPECT_EQ(req.Subject, "npm install lodash");
  // What a front end that reconnects reads back: the same request.
  auto waiting = h.c->WaitingPrompts();
  ASSERT_EQ(waiting.Approvals.size(), 1u);
  EXPECT_EQ(waiting.Approvals[0].ID, "1");
  EXPECT_EQ(waiting.Approvals[0].Tool, "bash");
  EXPECT_EQ(waiting.Approvals[0].Subject, "npm install lodash");
  EXPECT_TRUE(waiting.Questions.empty());
  // The flags are allow, session and persist, as the audit record below confirms: true, true,
  // false reads back as outcome allowed, session true, persist false.
  h.c->Approve("1", true, true, false);
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  EXPECT_TRUE(h.c->WaitingPrompts().Approvals.empty());
  h.c->Submit("install react");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
  EXPECT_EQ(ran->Size(), 2u);
  // The answered prompt was for lodash and the second call is for react, so a count still at 1
  // proves the grant matches more than the exact command.
  EXPECT_EQ(h.sink->OfKind(event::Kind::ApprovalRequest).size(), 1u) << "the grant covers npm install";

  auto asked = AuditOf(h, "approval/asked");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["args"]["command"], "npm install lodash");
  auto decided = AuditOf(h, "approval/decided");
  // One prompt but two decisions: a call let through by the grant is recorded too, with source
  // "policy" in place of a person's answer.
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[0]["outcome"], "allowed");
  EXPECT_EQ(decided[0]["session"], true);
  EXPECT_EQ(decided[0]["persist"], false);
  EXPECT_EQ(decided[1]["source"], "policy");
  EXPECT_EQ(decided[1]["subject"], "npm install react");
  // The script reads the log from disk, so the controller is closed first.
  h.c->Close();
  // Just the leading "ok " is compared; whatever the script prints after it may vary.
  EXPECT_EQ(agent::testpeer::RunCommand(std::string("python3 ") + VERIFY_CHAIN_SCRIPT + " " + h.session_path +
                                        ".auditlog")
                .substr(0, 3),
            "ok ");
}

// Both calls come in one reply, so the second can only prompt once the first is settled by the
// change of mode.
TEST(ControlApprovals, YoloReleasesAWaitingPromptButNotAnAlwaysAskOne) {
  Harness h({{Call("c1", "bash", R"({"command":"npm test"})"),
              Call("c2", "remember", R"({"name":"client","type":"Feedback"})")},
             {Text("done")}});
  auto ran = std::make_shared<Ran>();
  AddRecordingTool(h, "bash", ran);
  AddRecordingTool(h, "remember", ran);
  h.Start([](Options& o) { o.Policy = AskBash(); });
  h.c->EnableInteractiveApproval();
  h.c->Submit("test and remember");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  // Covers two things at once: the padded, mixed-case alias is stored as "yolo", and the switch
  // settles the waiting npm test with no call to Approve.
  h.c->SetToolApprovalMode("  Full-Access ");
  EXPECT_EQ(h.c->ToolApprovalMode(), "yolo");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 2)) << "remember still prompts in yolo";
  auto second = h.sink->OfKind(event::Kind::ApprovalRequest)[1].Approval;
  EXPECT_EQ(second.ID, "2");
  EXPECT_EQ(second.Subject, "Save/update memory \"client\" [feedback]");
  h.c->SetToolApprovalMode("yolo");  // does not release it either
  EXPECT_TRUE(h.c->PendingPrompt());
  // A refusal with the session and persist flags set is still a refusal: the call count below
  // stays at 1.
  h.c->Approve("2", false, true, true);
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  ASSERT_EQ(ran->Size(), 1u);
  EXPECT_EQ(ran->calls[0], R"({"command":"npm test"})");
  auto policy = AuditOf(h, "approval/policy");
  ASSERT_EQ(policy.size(), 2u);
  EXPECT_EQ(policy[0]["mode"], "yolo");
}

// Plan auto-approval replaces the fallback prompt but not one demanded by a rule, so of the two
// calls in this reply just npm publish stops.
TEST(ControlApprovals, PlanAutoApprovalKeepsExplicitAskRules) {
  Harness h({{Call("c1", "write_file", R"({"path":"a.txt","content":"x"})"),
              Call("c2", "bash", R"({"command":"npm publish"})")},
             {Text("done")}});
  auto ran = std::make_shared<Ran>();
  AddRecordingTool(h, "bash", ran);
  AddRecordingTool(h, "write_file", ran);
  h.Start([](Options& o) { o.Policy = AskBash(); });
  h.c->EnableInteractiveApproval();
  h.c->SetPlanAutoApprove(true);
  h.c->Submit("carry out the plan");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  auto req = h.sink->OfKind(event::Kind::ApprovalRequest);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Approval.Tool, "bash") << "the write no rule holds back passed without a prompt";
  // Takes the ID from the request itself, so the test doesn't depend on whether the write used up
  // a number.
  h.c->Approve(req[0].Approval.ID, true, false, false);
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  EXPECT_EQ(ran->Size(), 2u);
}

// The gate handed to Start has a null approver, so an ask has nobody to go to. The refusal returns
// to the model as a tool result and the turn still ends normally.
TEST(ControlApprovals, WithoutInteractiveApprovalAnAskIsRefused) {
  Harness h({{Call("c1", "bash", R"({"command":"npm install lodash"})")}, {Text("could not")}});
  auto ran = std::make_shared<Ran>();
  AddRecordingTool(h, "bash", ran);
  h.Start([](Options& o) { o.Policy = AskBash(); },
          agent::PermissionGate(permission::NewGate(AskBash(), nullptr)));
  h.c->Submit("install");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  EXPECT_EQ(ran->Size(), 0u);
  EXPECT_TRUE(h.sink->OfKind(event::Kind::ApprovalRequest).empty());
  auto results = h.sink->OfKind(event::Kind::ToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].Tool.Output.find("blocked"), std::string::npos) << results[0].Tool.Output;
}

TEST(ControlApprovals, RememberedRuleIsSavedInTheWorkspaceFile) {
  Harness h({{Call("c1", "bash", R"({"command":"npm run build"})")},
             {Text("built")},
             {Call("c2", "bash", R"({"command":"npm run build --watch"})")},
             {Text("again")}});
  auto ran = std::make_shared<Ran>();
  AddRecordingTool(h, "bash", ran);
  // The policy in force comes from AskBash, so this entry doesn't affect the prompt. It is here to
  // be replaced by the wider rule when that is saved.
  h.dir.Write("work/vusk.toml", "[permissions]\nallow = [\"Bash(npm run build --prod)\"]\n");
  h.Start([&h](Options& o) {
    o.Policy = AskBash();
    o.OnRemember = RememberInWorkspace(h.workspace);
  });
  h.c->EnableInteractiveApproval();
  h.c->Submit("build");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  // Persist without session: the answer goes through OnRemember to the file, and no session grant
  // is asked for that could explain the second call passing.
  h.c->Approve("1", true, false, true);
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  // Derived with the same function as the code under test, so the check is on what is saved and
  // not on how a rule is spelled.
  const std::string rule = permission::RememberRuleForScope("bash", "npm run build");
  const std::string file = h.workspace + "/vusk.toml";
  EXPECT_TRUE(h.sink->HasNotice(i18n::Sprintf(i18n::M().PermissionSavedFmt, file, rule)));
  // Reads the file with an independent TOML parser. Python prints the whole list, so equality with
  // a single quoted entry also proves that no other rule is left.
  EXPECT_EQ(agent::testpeer::RunCommand("python3 -c 'import sys,tomllib; "
                                        "print(tomllib.load(open(sys.argv[1],\"rb\"))[\"permissions\"][\"allow\"])' " +
                                        file),
            "['" + rule + "']\n")
      << "the narrower rule it covers is gone";
  // The kept rule holds at once for a like call.
  h.c->Submit("watch");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
  EXPECT_EQ(ran->Size(), 2u);
  EXPECT_EQ(h.sink->OfKind(event::Kind::ApprovalRequest).size(), 1u);

  // Saving it again finds it covered and writes nothing.
  RememberResult again = RememberInWorkspace(h.workspace)(rule);
  // Saved false together with no Err is what tells "already covered" from a failed write; here the
  // covering rule is the very same one.
  EXPECT_FALSE(again.Saved);
  EXPECT_EQ(again.CoveredBy, rule);
  EXPECT_FALSE(again.Err.has_value());
}

// The request carries secrets in two places, env and headers. Both values must be masked in the
// audit while the keys and the plain source stay readable.
TEST(ControlApprovals, InstallRequestSecretsStayOutOfTheAudit) {
  Harness h({{Call("c1", "install_source",
                   R"({"source":"x","env":{"TOKEN":"sk-live-1"},"headers":{"Authorization":"Bearer abc"}})")},
             {Text("done")}});
  auto ran = std::make_shared<Ran>();
  AddRecordingTool(h, "install_source", ran);
  h.Start();
  h.c->EnableInteractiveApproval();
  h.c->Submit("install");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  // Refused on purpose: the asked record is written for the prompt itself, so it has to be masked
  // whatever the answer is.
  h.c->Approve("1", false, false, false);
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  auto asked = AuditOf(h, "approval/asked");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["args"]["env"]["TOKEN"], "***");
  EXPECT_EQ(asked[0]["args"]["headers"]["Authorization"], "***");
  EXPECT_EQ(asked[0]["args"]["source"], "x");
}

TEST(ControlApprovals, UnansweredPromptTimesOut) {
  Harness h({{Call("c1", "bash", R"({"command":"npm install"})")}, {Text("gave up")}});
  auto ran = std::make_shared<Ran>();
  AddRecordingTool(h, "bash", ran);
  h.Start([](Options& o) {
    o.Policy = AskBash();
    // Short enough that the turn ends by itself; nobody answers before TurnDone.
    o.ApprovalTimeout = std::chrono::milliseconds(200);
  });
  h.c->EnableInteractiveApproval();
  h.c->Submit("install");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  // An answer that arrives after the withdrawal must change nothing: the tool has not run and
  // there is still a single decision, the cancelled one.
  h.c->Approve("1", true, false, false);
  EXPECT_EQ(ran->Size(), 0u);
  auto decided = AuditOf(h, "approval/decided");
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0]["outcome"], "cancelled");
  EXPECT_EQ(decided[0]["error"], "context deadline exceeded");
  EXPECT_TRUE(h.sink->HasNotice("approval request 1 withdrawn: context deadline exceeded"));
}

// Ask blocks its caller until an answer comes, so it runs on a thread of its own while the test
// thread plays the front end.
TEST(ControlApprovals, QuestionsWaitForTheirAnswers) {
  Harness h({});
  h.Start();
  std::vector<event::AskQuestion> qs{{.ID = "q1", .Header = "h", .Prompt = "哪个法院？", .Options = {{"A", "a"}}}};
  // Starts as an error, so got.ok() further down proves that Ask really returned a result.
  Result<std::vector<event::AskAnswer>> got = Error::New("unset");
  std::thread asker([&] { got = h.c->Ask(Context::Background(), qs); });
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::AskRequest, 1));
  EXPECT_EQ(h.sink->OfKind(event::Kind::AskRequest)[0].Ask.ID, "1");
  // Replaying sends the event again for a front end that missed it. The event count goes from 1 to
  // 2 while the list of waiting questions still holds one entry.
  h.c->ReplayPendingPrompts();
  EXPECT_EQ(h.sink->OfKind(event::Kind::AskRequest).size(), 2u);
  auto waiting = h.c->WaitingPrompts().Questions;
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].ID, "1");
  ASSERT_EQ(waiting[0].Questions.size(), 1u);
  EXPECT_EQ(waiting[0].Questions[0].Prompt, "哪个法院？");
  ASSERT_EQ(waiting[0].Questions[0].Options.size(), 1u);
  EXPECT_EQ(waiting[0].Questions[0].Options[0].Label, "A");
  // An empty answer list is a valid reply: it releases Ask with success and no answers. The join
  // must come before got is read, because the other thread writes it.
  h.c->AnswerQuestion("1", {});
  asker.join();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  h.c->AnswerQuestion("1", {{"q1", {"A"}}});  // already answered: nothing happens
}

TEST(ControlApprovals, DisplaySubjectsAndModes) {
  // In the remember cases a name or title is quoted, runs of blanks shrink to one, the type is
  // lowercased and a missing type reads as project. Arguments that aren't JSON, or a name that
  // isn't a string, fall back to the plain subject "s".
  struct Case {
    std::string tool, subject, args, want;
  } cases[] = {
      {"move_file", "a.txt", R"({"source_path":"a.txt","destination_path":"b/a.txt"})", "a.txt -> b/a.txt"},
      {"remember", "s", R"({"name":"client","type":"Feedback"})", "Save/update memory \"client\" [feedback]"},
      {"remember", "s", R"({"title":"  证据  清单 ","description":"d","body":"b"})",
       "Save/update memory \"证据 清单\" [project]: d | body: b"},
      {"remember", "s", R"({"body":"only"})", "Save/update memory [project]: body: only"},
      {"remember", "s", R"({"name":7})", "s"},
      {"forget", "s", R"({"name":" old "})", "Archive memory \"old\""},
      {"forget", "s", "not json", "s"},
      {"bash", "ls", R"({"command":"ls"})", "ls"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ApprovalDisplaySubject(tc.tool, tc.subject, tc.args), tc.want) << tc.args;
  }
  // Modes are matched without regard to case or outer blanks. An unknown word and an empty one
  // both become "ask", so a misspelt mode leads to prompts and not to wider approval.
  struct ModeCase {
    std::string in, want;
  } modes[] = {{" Full-Access ", "yolo"}, {"bypass", "yolo"}, {"APPROVE", "auto"}, {"sometimes", "ask"}, {"", "ask"}};
  for (const ModeCase& mc : modes) EXPECT_EQ(NormalizeToolApprovalMode(mc.in), mc.want) << mc.in;
}

}  // namespace
}  // namespace vusk::control
