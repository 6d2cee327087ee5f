// Final-answer readiness and the canonical todo list: which turns may end, the refusal texts, the
// host-side advance of a signed-off step and the list restored from a saved session.
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_support.h"
#include "internal/agent/readiness.h"
#include "internal/base/json.h"
#include "internal/tool/builtin/complete_step.h"
#include "internal/tool/builtin/todo_write.h"

namespace vusk::agent {
namespace {

using namespace testpeer;

tool::CallResult OkResult(std::string text = "ok") { return tool::CallResult(std::move(text)); }

std::string TodosJSON(const std::vector<std::pair<std::string, std::string>>& items) {
  json::Value list = json::Value::array();
  for (const auto& [content, status] : items) list.push_back({{"content", content}, {"status", status}});
  return json::Write(json::Value{{"todos", list}}).value();
}

// Stand-ins for the workspace tools: only their names, flags and arguments matter here.
std::shared_ptr<tool::Registry> StandInTools() {
  auto r = std::make_shared<tool::Registry>();
  r->Add(Tool("write_file", false, [](const tool::CallContext&, std::string_view) { return OkResult(); }));
  r->Add(Tool("read_file", true, [](const tool::CallContext&, std::string_view) { return OkResult("text"); }));
  // The command is not executed. A call succeeds whatever its arguments are, so a scripted "make
  // test" counts as a successful run without a Makefile.
  r->Add(Tool("bash", false, [](const tool::CallContext&, std::string_view) { return OkResult(); }));
  r->Add(Tool("todo_write", false, [](const tool::CallContext&, std::string_view) { return OkResult(); }));
  r->Add(Tool("complete_step", true, [](const tool::CallContext&, std::string_view) { return OkResult(); }));
  return r;
}

struct ScriptedCall {
  std::string name;
  std::string args;
};

// Runs one turn whose first response makes `calls` (one round) and whose answers follow; the
// ledger of that turn stays for the readiness questions asked afterwards.
std::shared_ptr<Agent> RunTurn(const std::vector<ScriptedCall>& calls, Options options,
                               std::shared_ptr<RecordingSink> sink, Status* status = nullptr) {
  Reply round;
  // All calls go into one reply with the ids c0, c1 and so on. Their order in the vector matters,
  // since a check has to come after the latest write.
  for (size_t i = 0; i < calls.size(); ++i) round.push_back(Call("c" + std::to_string(i), calls[i].name, calls[i].args));
  std::vector<Reply> replies;
  // With no calls the script stays empty; an empty reply is not added in its place.
  if (!round.empty()) replies.push_back(round);
  auto provider = std::make_shared<ScriptedProvider>(std::move(replies));
  auto a = Agent::New(provider, StandInTools(), std::make_shared<sessionfile::Session>(), std::move(options), sink);
  Status st = a->Run({}, "go");
  // Tests that ask about the ledger may ignore the status: a turn that ended in refusals still
  // returns an agent that can answer GoalReadinessFailure.
  if (status != nullptr) *status = st;
  return a;
}

// Two checks with different source lines, so that a refusal shows which one is missing. Problems
// are listed in this order, "make test" before "make lint".
const std::vector<evidence::VerifyCheck> kChecks = {{"make test", "/w/AGENTS.md", 2}, {"make lint", "/w/AGENTS.md", 3}};

// Each row runs one turn and then asks the agent for its reason directly, so the rows test the
// decision and its wording apart from the retries of the turn.
TEST(FinalReadiness, DecisionsTable) {
  struct Case {
    const char* name;
    std::vector<ScriptedCall> calls;
    std::vector<evidence::VerifyCheck> checks;
    // The whole expected reason; empty where nothing stands against the final answer.
    std::string want;
  };
  const std::string write = R"({"path":"a.txt","content":"x"})";
  const Case cases[] = {
      {"no tool call", {}, kChecks, ""},
      {"reads only", {{"read_file", R"({"path":"a.txt"})"}}, kChecks, ""},
      {"write without checks or todos", {{"write_file", write}}, {}, ""},
      {"second check missing after the write",
       {{"bash", R"({"command":"make lint"})"}, {"write_file", write}, {"bash", R"({"command":"cd w && make test -j4"})"}},
       kChecks,
       R"(run "make lint" from /w/AGENTS.md:3 after the latest write)"},
      {"both checks before the write only",
       {{"bash", R"({"command":"make test && make lint"})"}, {"write_file", write}},
       kChecks,
       R"(run "make test" from /w/AGENTS.md:2 after the latest write; run "make lint" from /w/AGENTS.md:3 after the latest write)"},
      {"blank command and anonymous source",
       {{"write_file", write}},
       {{"  ", "/w/AGENTS.md", 4}, {"npm test", " ", 0}, {"go vet", "/w/CLAUDE.md", 0}},
       R"(run "npm test" from project memory after the latest write; run "go vet" from /w/CLAUDE.md after the latest write)"},
      {"open todos with reads only", {{"todo_write", TodosJSON({{"a", "in_progress"}, {"b", "pending"}})}, {"read_file", R"({"path":"x"})"}}, {}, ""},
      {"open todos after progress work",
       {{"todo_write", TodosJSON({{"a", "completed"}, {"", "pending"}, {"c", "in_progress"}})},
        {"bash", R"({"command":"ls"})"}},
       {},
       "latest successful todo_write still has incomplete items: todo 2: pending, c: in_progress"},
      {"complete todo list, a write, an anonymous check",
       {{"todo_write", TodosJSON({{"a", "completed"}})}, {"write_file", write}}, {{"make test", "", 0}},
       R"(run "make test" from project memory after the latest write)"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    auto a = RunTurn(c.calls, Options{.ProjectChecks = c.checks}, sink);
    EXPECT_EQ(a->GoalReadinessFailure(), c.want) << c.name;
  }
}

TEST(FinalReadiness, PlanModeIgnoresTodosButNotChecks) {
  auto sink = std::make_shared<RecordingSink>();
  auto a = RunTurn({{"todo_write", TodosJSON({{"a", "pending"}})}, {"write_file", R"({"path":"a"})"}},
                   Options{.ProjectChecks = {{"make test", "/w/AGENTS.md", 2}}}, sink);
  EXPECT_EQ(a->GoalReadinessFailure(),
            R"(latest successful todo_write still has incomplete items: a: pending; run "make test" from /w/AGENTS.md:2 after the latest write)");
  a->SetPlanMode(true);
  EXPECT_EQ(a->GoalReadinessFailure(), R"(run "make test" from /w/AGENTS.md:2 after the latest write)");
}

// Follows one missing check through the three decisions of a turn: two are audited as blocked and
// the third as errored, which is also when Run returns the error.
TEST(FinalReadiness, ThirdRefusalFailsTheTurnAndAuditsEachDecision) {
  auto sink = std::make_shared<RecordingSink>();
  Status st;
  RunTurn({{"write_file", R"({"path":"a"})"}}, Options{.ProjectChecks = {{"make test", "/w/AGENTS.md", 2}}}, sink, &st);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            R"(final-answer readiness failed 3 times: run "make test" from /w/AGENTS.md:2 after the latest write)");
  std::vector<std::string> results;
  for (const auto& audit : sink->Audits()) {
    results.push_back(audit.Result);
    // No check is run between the refusals, so the counts stay at 1 in each audit instead of
    // adding up.
    EXPECT_EQ(audit.MissingProjectChecks, 1);
    EXPECT_EQ(audit.CommandMismatchMissing, 1);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"blocked", "blocked", "errored"}));
}

// The script writes, answers, runs the check and answers again. The first answer is refused, the
// second one stands, and its audit is marked as recovered with no check missing any more.
TEST(FinalReadiness, RecoveredAnswerIsAllowed) {
  auto sink = std::make_shared<RecordingSink>();
  auto provider = std::make_shared<ScriptedProvider>(std::vector<Reply>{
      {Call("w", "write_file", R"({"path":"a"})")}, {Text("done")}, {Call("t", "bash", R"({"command":"make test"})")},
      {Text("done")}});
  auto a = Agent::New(provider, StandInTools(), std::make_shared<sessionfile::Session>(),
                      Options{.ProjectChecks = {{"make test", "/w/AGENTS.md", 2}}}, sink);
  ASSERT_TRUE(a->Run({}, "go").ok());
  auto audits = sink->Audits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].Result, "blocked");
  EXPECT_EQ(audits[1].Result, "allowed");
  EXPECT_TRUE(audits[1].Recovered);
  EXPECT_EQ(audits[1].MissingProjectChecks, 0);
}

TEST(TodoState, SigningOffTheSecondOfThreeAdvancesTheList) {
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(builtin::NewTodoWrite());
  registry->Add(builtin::NewCompleteStep());
  // The step is named by its number, counted from 1, so "2" means "Draft the claim".
  const std::string step = json::Write(json::Value{
      {"step", "2"}, {"result", "drafted"},
      {"evidence", json::Value::array({{{"kind", "manual"}, {"summary", "read it through"}}})}}).value();
  auto sink = std::make_shared<RecordingSink>();
  auto provider = std::make_shared<ScriptedProvider>(std::vector<Reply>{
      {Call("t1", "todo_write", TodosJSON({{"Collect facts", "pending"}, {"Draft the claim", "pending"}, {"Review", "pending"}}))},
      {Call("s1", "complete_step", step)},
      {Text("done")}, {Text("done")}, {Text("done")}});
  auto session = std::make_shared<sessionfile::Session>();
  auto a = Agent::New(provider, registry, session, Options{}, sink);
  Status st = a->Run({}, "起草");
  std::vector<evidence::TodoItem> want = {{"Collect facts", "in_progress", "", 0},
                                          {"Draft the claim", "completed", "", 0},
                                          {"Review", "pending", "", 0}};
  EXPECT_EQ(a->CanonicalTodoState(), want);
  // The host advance is reported as a todo_write call of its own.
  std::vector<event::Event> host;
  for (const auto& e : sink->Events()) {
    // rfind with position 0 can match at the start only, so this tests for the prefix.
    if (e.Tool.ID.rfind("host-advance-", 0) == 0) host.push_back(e);
  }
  // One advance gives exactly a dispatch and its result, in that order and under the same id, as a
  // call made by the model would.
  ASSERT_EQ(host.size(), 2u);
  EXPECT_EQ(host[0].Kind, event::Kind::ToolDispatch);
  EXPECT_EQ(host[1].Kind, event::Kind::ToolResult);
  for (const auto& e : host) {
    EXPECT_EQ(e.Tool.ID, "host-advance-1-2");
    EXPECT_EQ(e.Tool.Name, "todo_write");
    EXPECT_TRUE(e.Tool.ReadOnly);
    // The arguments carry the whole list after the advance, not just the changed items. The
    // comparison is on text, so key order and item order count too.
    EXPECT_EQ(e.Tool.Args, TodosJSON({{"Collect facts", "in_progress"}, {"Draft the claim", "completed"}, {"Review", "pending"}}));
  }
  EXPECT_EQ(host[1].Tool.Output, "task list advanced by complete_step");
  // The advanced list counts as this turn's todo_write: its open items refuse the answer.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "final-answer readiness failed 3 times: latest successful todo_write still has incomplete items: "
            "Collect facts: in_progress, Review: pending");

  // Restored from the saved conversation, the same list comes back; a failed call changes nothing.
  auto other = Agent::New(provider, registry, std::make_shared<sessionfile::Session>(), Options{}, sink);
  // This agent has run no turn. Its list comes entirely from the messages of the session it is
  // handed.
  other->SetSession(session);
  EXPECT_EQ(other->CanonicalTodoState(), want);
}

// Rebuilds the list from a hand-written conversation in which some calls failed or have no result.
// A call changes the list only when a result with its id is present and does not report a failure.
TEST(TodoState, RebuildIgnoresFailedCallsAndUnansweredOnes) {
  auto call = [](std::string id, std::string name, std::string args) {
    return provider::ToolCall{.ID = std::move(id), .Name = std::move(name), .Arguments = std::move(args)};
  };
  auto result = [](std::string id, std::string content) {
    provider::Message m;
    m.Role = provider::kRoleTool;
    m.ToolCallID = std::move(id);
    m.Content = std::move(content);
    return m;
  };
  auto assistant = [](std::vector<provider::ToolCall> calls) {
    provider::Message m;
    m.Role = provider::kRoleAssistant;
    m.ToolCalls = std::move(calls);
    return m;
  };
  // Traced through: t1 sets a in_progress with b and c pending. The result of t2 starts with
  // "error:", so its list with x is not taken over. s1 completes a, which moves b to in_progress.
  // s2 is blocked, so b stays there, and c stays pending.
  std::vector<provider::Message> messages = {
      assistant({call("t1", "todo_write", TodosJSON({{"a", "in_progress"}, {"b", "pending"}, {"c", "pending"}}))}),
      result("t1", "ok"),
      assistant({call("t2", "todo_write", TodosJSON({{"x", "pending"}}))}),
      result("t2", "error: refused"),
      assistant({call("s1", "complete_step", R"({"step":"a"})"), call("s2", "complete_step", R"({"step":"b"})"),
                 call("s3", "complete_step", R"({"step":"c"})")}),
      result("s1", "Step signed off"),
      result("s2", "blocked: no evidence"),
      // s3 never got an answer (a grace round ends before it runs): it proves nothing.
  };
  // No turn is run here, so the registry and the sink can be null and the script empty.
  auto a = Agent::New(std::make_shared<ScriptedProvider>(std::vector<Reply>{}), nullptr,
                      std::make_shared<sessionfile::Session>(), Options{}, nullptr);
  a->SetSession(std::make_shared<sessionfile::Session>(messages));
  EXPECT_EQ(a->CanonicalTodoState(), (std::vector<evidence::TodoItem>{
                                         {"a", "completed", "", 0}, {"b", "in_progress", "", 0}, {"c", "pending", "", 0}}));
  // Switching to a session without messages clears the list; the one from the session before must
  // not remain.
  a->SetSession(std::make_shared<sessionfile::Session>());
  EXPECT_TRUE(a->CanonicalTodoState().empty());
}

// Seeding with an empty list keeps what is there, so the size is still 1 after the second call.
// Replacing drops the old list: b stands alone and is not appended to a.
TEST(TodoState, SeedAndReplace) {
  auto a = Agent::New(std::make_shared<ScriptedProvider>(std::vector<Reply>{}), nullptr,
                      std::make_shared<sessionfile::Session>(), Options{}, nullptr);
  a->SeedTodoState({{"a", "pending", "", 0}});
  a->SeedTodoState({});
  EXPECT_EQ(a->CanonicalTodoState().size(), 1u);
  a->ReplaceTodoState({{"b", "pending", "", 0}});
  EXPECT_EQ(a->CanonicalTodoState(), (std::vector<evidence::TodoItem>{{"b", "pending", "", 0}}));
}

// Covers the edges of the texts: the path is trimmed, a missing path still gets its line number,
// and a negative line counts as no line. Without usage the finish reason reads "unknown", and the
// three characters of the reasoning are counted as 3 although they take nine bytes in UTF-8.
TEST(FinalReadiness, TextsTable) {
  EXPECT_EQ(FinalReadinessCheckSource({"make", " /w/AGENTS.md ", 7}), "/w/AGENTS.md:7");
  EXPECT_EQ(FinalReadinessCheckSource({"make", "", 7}), "project memory:7");
  EXPECT_EQ(FinalReadinessCheckSource({"make", "/w/AGENTS.md", -1}), "/w/AGENTS.md");
  EXPECT_EQ(EmptyFinalNotice("ds", std::nullopt, "想一想"),
            "empty final answer blocked: ds returned no visible answer text (finish=unknown, reasoning=3 chars); retrying");
}

}  // namespace
}  // namespace vusk::agent
