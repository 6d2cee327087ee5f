// The task tool with scripted model replies, real tool registries, a real job manager and a real
// subagent store.
#include "internal/agent/task_tool.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/agent/agent_test_support.h"
#include "internal/agent/subagent_tools.h"
#include "internal/base/format.h"
#include "internal/jobs/manager.h"
#include "internal/tool/builtin/jobs_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::agent {
namespace {

namespace fs = std::filesystem;
using testpeer::Call;
using testpeer::Reply;
using testpeer::Text;
using testpeer::UsageChunk;

// Joins the names with commas in the order Names() gives them, so the tests that compare this
// string check the order of the tools as well as their presence.
std::string ToolNames(const std::shared_ptr<tool::Registry>& reg) {
  std::string out;
  for (const std::string& n : reg->Names()) out += (out.empty() ? "" : ",") + n;
  return out;
}

// A gate that records what it was asked and refuses `deny`.
struct RecordingGate : Gate {
  // Left empty, it matches no tool and the gate allows every call it is asked about; a test sets
  // it before the run starts.
  std::string deny;
  std::mutex mu;  // guards asked
  std::vector<std::string> asked;
  GateDecision Check(const Context&, std::string_view tool, std::string_view, bool, bool) override {
    std::lock_guard lock(mu);
    // The name goes on the list before the decision, so refused calls are listed too.
    asked.emplace_back(tool);
    if (tool == deny) return {false, "denied by test", std::nullopt};
    return {true, "", std::nullopt};
  }
};

class TaskToolTest : public ::testing::Test {
 protected:
  // The default member initialisers have run by the time this body starts, so sink_ and gate_ are
  // already built when they are put into call_.
  TaskToolTest() {
    parent_ = tool::NewRegistry();
    for (const char* name : {"read_file", "task", "wait", "bash_output", "write_file"}) {
      // write_file is the one writer here. The tests about gates rely on that: it is what a
      // subagent loses when its caller has no gate.
      const bool read_only = std::string(name) != "write_file";
      // Each tool notes its name in ran_ under the lock, since a subagent may call it from another
      // thread. A call refused before it runs leaves no trace there.
      parent_->Add(testpeer::Tool(name, read_only, [this, name](const tool::CallContext&, std::string_view) {
        std::lock_guard lock(mu_);
        ran_.push_back(name);
        return tool::CallResult(std::string(name) + " ok");
      }));
    }
    call_.has_call = true;
    call_.call_id = "call-7";
    call_.sink = sink_;
    call_.gate = gate_;
  }

  // Builds a fresh provider and tool but keeps store_ and parent_, so a run stored through one
  // tool can be continued through the next. provider_ then points at the newest script, and
  // Requests() covers only the runs made since the last Make.
  std::shared_ptr<TaskTool> Make(std::vector<Reply> replies, int64_t max_steps = 40) {
    provider_ = std::make_shared<testpeer::ScriptedProvider>(std::move(replies));
    TaskToolOptions o;
    o.Provider = provider_;
    o.ParentRegistry = parent_;
    o.MaxSteps = max_steps;
    o.SystemPrompt = std::string(kTaskSystemPrompt);
    auto t = TaskTool::New(o);
    t->WithTranscripts(store_, "/work/case", "deepseek/chat", "high");
    return t;
  }
  // Folds both outcomes into one string: the text on success, "error: " plus the message on
  // failure. Expected strings that start with "error: " therefore stand for a failed call, not for
  // text the tool returned.
  std::string Run(const std::shared_ptr<TaskTool>& t, const std::string& args) {
    tool::CallResult r = t->Execute(call_, args);
    return r.ok() ? r.Text : "error: " + r.Err->Text();
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  // Members are built in the order they are declared, so dir_ has to stay above store_, whose
  // initialiser reads its path.
  testing::TempDir dir_;
  std::shared_ptr<SubagentStore> store_ = SubagentStore::ForSessionDir(dir_.path().string());
  std::shared_ptr<tool::Registry> parent_;
  std::shared_ptr<testpeer::ScriptedProvider> provider_;
  std::shared_ptr<testpeer::RecordingSink> sink_ = std::make_shared<testpeer::RecordingSink>();
  std::shared_ptr<RecordingGate> gate_ = std::make_shared<RecordingGate>();
  tool::CallContext call_;
  std::mutex mu_;  // guards ran_
  std::vector<std::string> ran_;
};

TEST_F(TaskToolTest, SubagentToolsKeepTheBoundary) {
  // The padding around the description and the words "a command" matter: the subagent's version is
  // expected to be trimmed and to say "a foreground command" instead. The body answers "ran" to
  // any input, so a refusal further down can only come from the wrapper around it.
  struct Shell : testpeer::FuncTool {
    Shell() : FuncTool("bash", false, [](const tool::CallContext&, std::string_view) { return tool::CallResult("ran"); }) {}
    std::string Description() const override { return "  Execute a command in the shell, then report.  "; }
  };
  parent_->Add(std::make_shared<Shell>());
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  // In the first case "task" is dropped although asked for, and the unknown "nope" is skipped
  // without an error. An empty list means everything the boundary lets through, in the parent's
  // order. The last case gives bash before read_file, the order asked for rather than the
  // parent's, where read_file comes first.
  const Case cases[] = {
      {{"task", "read_file", "nope"}, "read_file"},
      {{}, "read_file,write_file,bash"},
      {{"wait", "bash", "read_file"}, "bash,read_file"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolNames(SubagentToolRegistry(parent_, c.names)), c.want);

  tool::ToolPtr bash = SubagentToolRegistry(parent_, {})->Get("bash");
  EXPECT_EQ(bash->Description(),
            "Execute a foreground command in the shell, then report. Background execution is "
            "unavailable inside subagents.");
  // A default context is enough here, because the refusal depends on the arguments alone and the
  // inner tool is not reached.
  EXPECT_EQ(bash->Execute({}, R"({"command":"sleep 9","run_in_background":true})").Err->Text(),
            "background bash is unavailable in subagents; run a foreground command or ask the parent "
            "agent to start a background job");
  EXPECT_EQ(bash->Execute({}, R"({"command":"ls"})").Text, "ran");
  EXPECT_EQ(bash->Execute({}, "[").Err->Text().rfind("invalid args: ", 0), 0u);

  auto planner = tool::NewRegistry();
  for (auto [name, ro] : std::vector<std::pair<std::string, bool>>{
           {"read_file", true}, {"ask", true}, {"todo_write", true}, {"task", true}, {"bash", false}}) {
    planner->Add(testpeer::Tool(name, ro, [](const tool::CallContext&, std::string_view) { return tool::CallResult(""); }));
  }
  EXPECT_EQ(ToolNames(PlannerToolRegistry(planner)), "read_file");
}

TEST_F(TaskToolTest, StepLimitsAndProfiles) {
  struct Case {
    int64_t parent;
    std::string args;
    int64_t want;
  };
  // Without max_steps the subagent gets half the parent's limit, rounded down, but at least 5: 12
  // gives 6, 11 gives 5, and 9 would give 4 and is raised to 5. A parent limit of 0 means no limit
  // and is passed on as such. An explicit max_steps of 3 wins over the 20 that 40 would give.
  const Case cases[] = {{40, "", 20}, {12, "", 6}, {11, "", 5}, {9, "", 5}, {0, "", 0}, {40, R"(,"max_steps":3)", 3}};
  for (const Case& c : cases) {
    auto t = Make({}, c.parent);
    // A subagent that calls a tool every step: the limit shows in how many rounds it gets.
    std::vector<Reply> replies;
    // Thirty replies are more than the highest limit tested, 20, so a limited run stops at its
    // limit and not because the script ran out. One tool call per reply makes the length of ran_
    // the number of rounds.
    for (int i = 0; i < 30; ++i) replies.push_back({Call("c" + std::to_string(i), "read_file", "{}"), UsageChunk(5)});
    t = Make(replies, c.parent);
    ran_.clear();
    (void)Run(t, R"({"prompt":"loop")" + c.args + "}");
    const int64_t rounds = static_cast<int64_t>(Ran().size());
    if (c.want == 0) {
      // With no limit only the end of the script stops the run, so the test asks for at least 29
      // rounds rather than an exact count.
      EXPECT_GE(rounds, 29) << c.parent;
    } else {
      EXPECT_EQ(rounds, c.want) << c.parent << c.args;
    }
  }

  struct ProfileCase {
    std::string sub_model, sub_effort, args;
    std::optional<event::Profile> want;
  };
  // With neither a configured model nor any effort there is no profile. An effort in the arguments
  // is trimmed and combined with the configured model, so " max " and "kimi" give {"kimi", "max"}.
  // Arguments that do not parse give no profile, even with both defaults set.
  const ProfileCase profiles[] = {
      {"", "", "{}", std::nullopt},
      {"", "", R"({"effort":"high"})", event::Profile{"", "high"}},
      {"kimi", "", R"({"effort":" max "})", event::Profile{"kimi", "max"}},
      {"kimi", "low", "[", std::nullopt},
  };
  for (const ProfileCase& c : profiles) {
    TaskToolOptions o;
    o.SubagentModel = c.sub_model;
    o.SubagentEffort = c.sub_effort;
    auto got = TaskTool::New(o)->ResolveProfile(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.args;
    if (got) {
      EXPECT_EQ(got->Model, c.want->Model);
      EXPECT_EQ(got->Effort, c.want->Effort);
    }
  }
}

TEST_F(TaskToolTest, ForegroundRunsReplyWithTheAnswerAndForwardToolActivity) {
  auto t = Make({{Call("a", "read_file", "{}"), Call("b", "read_file", "{}"), UsageChunk(5)},
                 {Text("X is called in a.go and b.go"), UsageChunk(9)}});
  // No parent session: nothing is kept, the answer comes alone.
  EXPECT_EQ(Run(t, R"({"prompt":"find X"})"), "X is called in a.go and b.go");
  // A run without a parent session must not even create the directory of the store.
  EXPECT_FALSE(fs::exists(dir_ / "subagents"));
  auto dispatches = sink_->OfKind(event::Kind::ToolDispatch);
  auto results = sink_->OfKind(event::Kind::ToolResult);
  ASSERT_EQ(dispatches.size(), 2u);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& ev : dispatches) {
    EXPECT_EQ(ev.Tool.ParentID, "call-7");
    // The subagent's call ids are prefixed with the id of the task call, which keeps its "a" and
    // "b" apart from calls the parent makes under the same ids.
    EXPECT_EQ(ev.Tool.ID.rfind("call-7/", 0), 0u) << ev.Tool.ID;
  }
  auto usage = sink_->OfKind(event::Kind::Usage);
  ASSERT_FALSE(usage.empty());
  for (const auto& ev : usage) EXPECT_EQ(ev.UsageSource, "subagent");
  // The subagent's prose stays out of the parent's sink; it reaches the parent only as the reply
  // of the tool.
  EXPECT_TRUE(sink_->OfKind(event::Kind::Text).empty());
  // The subagent's requests carry the task system prompt and the filtered tools.
  auto requests = provider_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Messages[0].Content, std::string(kTaskSystemPrompt));

  // With a parent session the run is stored and the reply names it.
  call_ = WithParentSession(call_, "owner");
  t = Make({{Text("stored answer"), UsageChunk(3)}});
  std::string reply = Run(t, R"({"prompt":"again"})");
  ASSERT_EQ(reply.rfind("Subagent reference: sa_", 0), 0u) << reply;
  // "Subagent reference: " is 20 characters long, so the reference starts at offset 20. The
  // comparison below rebuilds the whole reply around it and fails if 41 is not its exact length.
  const std::string ref = reply.substr(20, 41);
  EXPECT_EQ(reply, "Subagent reference: " + ref + "\n\nFinal answer:\nstored answer");
  EXPECT_EQ(store_->LoadMeta(ref)->Status, "completed");
  EXPECT_EQ(store_->LoadMeta(ref)->ParentToolCallID, "call-7");

  // Continued: the subagent has its earlier conversation; an empty new turn never passes the
  // earlier answer off as its own.
  t = Make({{Text("  "), UsageChunk(3)}, {Text(""), UsageChunk(3)}, {Text(" "), UsageChunk(3)}});
  // The new script holds nothing but blank replies, while the stored conversation ends in "stored
  // answer". The run has to fail instead of falling back on that older text.
  std::string again = Run(t, R"({"prompt":"more","continue_from":")" + ref + "\"}");
  EXPECT_EQ(again.rfind("error: sub-agent: ", 0), 0u) << again;
  EXPECT_EQ(again.find("stored answer"), std::string::npos);
  EXPECT_EQ(store_->LoadMeta(ref)->Status, "failed");
  // The failure above is recorded in the store, so a second attempt is turned down by the status
  // of the run and not by the model's replies.
  EXPECT_EQ(Run(t, R"({"prompt":"more","continue_from":")" + ref + "\"}"),
            "error: subagent reference " + Quote(ref) + " failed and cannot be continued");
}

TEST_F(TaskToolTest, SubagentsRunUnderTheCallersGate) {
  gate_->deny = "write_file";
  auto t = Make({{Call("w", "write_file", "{}"), Call("r", "read_file", "{}"), UsageChunk(5)},
                 {Text("done"), UsageChunk(5)}});
  // The refusal of write_file does not end the run: read_file from the same reply is still
  // executed and the next reply becomes the answer.
  EXPECT_EQ(Run(t, R"({"prompt":"edit"})"), "done");
  EXPECT_EQ(Ran(), (std::vector<std::string>{"read_file"}));
  // Read without the lock, which is fine because the foreground run has returned. Both calls were
  // put to the caller's gate, in the order the model made them.
  EXPECT_EQ(gate_->asked, (std::vector<std::string>{"write_file", "read_file"}));
  // A call without a gate gives its subagent none of the writers.
  call_.gate = nullptr;
  ran_.clear();
  t = Make({{Call("w", "write_file", "{}"), Call("r", "read_file", "{}"), UsageChunk(5)},
            {Text("done"), UsageChunk(5)}});
  EXPECT_EQ(Run(t, R"({"prompt":"edit"})"), "done");
  EXPECT_EQ(Ran(), (std::vector<std::string>{"read_file"}));
}

TEST_F(TaskToolTest, BackgroundRunsBecomeJobsCollectedWithWait) {
  auto manager = jobs::NewManager(nullptr);
  call_.jobs = jobs::ToolJobs(manager);
  call_.session_id = "owner";
  call_ = WithParentSession(call_, "owner");
  auto t = Make({{Call("a", "read_file", "{}"), UsageChunk(5)}, {Text("background answer"), UsageChunk(5)}});
  std::string reply = Run(t, R"({"prompt":"explore","description":"explore the case","run_in_background":true})");
  ASSERT_EQ(reply.rfind("Started background task \"task-1\" (explore the case).\nSubagent reference: sa_", 0), 0u)
      << reply;
  // The description contains no "sa_", so the first match is the start of the reference.
  const std::string ref = reply.substr(reply.find("sa_"), 41);
  EXPECT_EQ(reply.substr(reply.find(ref) + ref.size()),
            "\nIt runs across turns; collect its final answer with wait (or wait will return it once done), and "
            "you'll be notified when it finishes.");
  // wait gets the same call_, and with it the same job manager and session, which is how it finds
  // the "task-1" that the task tool started.
  tool::CallResult waited = builtin::NewWait()->Execute(call_, R"({"job_ids":["task-1"]})");
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited.Text, "[task-1 (explore the case)] done\nSubagent reference: " + ref +
                             "\n\nFinal answer:\nbackground answer");
  for (const std::string& name : {ref + ".jsonl", ref + ".meta.json", ref + ".jsonl.auditlog"}) {
    EXPECT_TRUE(fs::exists(dir_ / "subagents" / name)) << name;
  }
  auto dispatches = sink_->OfKind(event::Kind::ToolDispatch);
  ASSERT_EQ(dispatches.size(), 1u);
  // The id is the parent's call id, a slash and the subagent's own call id, just as in a
  // foreground run.
  EXPECT_EQ(dispatches[0].Tool.ID, "call-7/a");
  EXPECT_EQ(dispatches[0].Tool.ParentID, "call-7");
  for (const auto& ev : sink_->OfKind(event::Kind::Usage)) EXPECT_EQ(ev.UsageSource, "subagent");

  // Without a job manager nothing starts.
  call_.jobs = nullptr;
  EXPECT_EQ(Run(t, R"({"prompt":"x","run_in_background":true})"),
            "error: background execution is not available in this context");
  // The refused call must not have used up a job number: "task-2" would be the next one after
  // "task-1".
  EXPECT_FALSE(manager->OutputForSession("", "task-2").Found);
  manager->CloseWithGrace(std::chrono::seconds(10));
}

// A background task killed while its subagent works keeps the line naming the run in its log.
TEST_F(TaskToolTest, AKilledBackgroundTaskNamesItsRunInTheLog) {
  auto manager = jobs::NewManager(nullptr);
  call_.jobs = jobs::ToolJobs(manager);
  call_ = WithParentSession(call_, "owner");
  // Shared with the tool's lambda by value, so the flag lives as long as either the test or the
  // tool, which runs on the job's side, still holds it.
  auto started = std::make_shared<std::atomic<bool>>(false);
  parent_->Add(
      testpeer::Tool("slow_read", true, [started](const tool::CallContext& c, std::string_view) {
        // Set before the wait begins, so that the test kills the task while the subagent is inside
        // a tool and not before it has got going.
        started->store(true);
        c.ctx.WaitFor(std::chrono::seconds(30));
        return tool::CallResult(Error::New("context canceled"));
      }));
  auto t = Make({{Call("a", "slow_read", "{}"), UsageChunk(5)}, {Text("never"), UsageChunk(5)}});
  std::string reply =
      Run(t, R"({"prompt":"explore","description":"explore","run_in_background":true})");
  ASSERT_EQ(reply.rfind("Started background task \"task-1\"", 0), 0u) << reply;
  const std::string ref = reply.substr(reply.find("sa_"), 41);
  ASSERT_TRUE(testing::WaitUntil([&] { return started->load(); }));
  EXPECT_TRUE(manager->KillForSession("owner", "task-1"));
  // The kill is only a request as far as this test assumes, so status and log are read once the
  // session has no unfinished job left.
  ASSERT_TRUE(testing::WaitUntil([&] { return !manager->HasUnfinishedForSession("owner"); }));
  EXPECT_EQ(manager->OutputForSession("owner", "task-1").Status, "killed");
  const std::string log = testing::ReadFile(manager->TempRoot() + "/owner/task-1.log");
  // The job's status is "killed", while the line in its log calls the run failed. It has to be the
  // very first text in the log.
  EXPECT_EQ(log.rfind("Subagent reference (failed): " + ref, 0), 0u) << log;
  manager->CloseWithGrace(std::chrono::seconds(10));
}

TEST_F(TaskToolTest, RefusalsBeforeAnythingRuns) {
  auto t = Make({});
  struct Case {
    std::string args;
    bool with_session;
    std::string want;
  };
  // Each want is compared as a prefix, which leaves out the parser's or file system's own wording.
  // The case with both references names runs that do not exist, so it also shows that the conflict
  // is reported before either is looked up.
  const Case cases[] = {
      {"[", false, "error: invalid args: "},
      {R"({"prompt":""})", false, "error: prompt is required"},
      {R"({"prompt":"x","max_steps":"3"})", false, "error: invalid args: field \"max_steps\""},
      {R"({"prompt":"x","continue_from":"sa_a","fork_from":"sa_b"})", true,
       "error: continue_from and fork_from are mutually exclusive"},
      {R"({"prompt":"x","continue_from":"sa_a"})", false,
       "error: continue_from/fork_from require a persisted session; none is active in this run"},
      {R"({"prompt":"x","fork_from":"sa_nothere"})", true, "error: load subagent metadata \"sa_nothere\": "},
  };
  for (const Case& c : cases) {
    // An empty session id clears what the case before may have set, as call_ is shared by the
    // whole loop.
    call_ = c.with_session ? WithParentSession(call_, "owner") : WithParentSession(call_, "");
    std::string got = Run(t, c.args);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.args << " -> " << got;
  }
  // The refusals come early enough that no request went to the model and no directory was made,
  // even in the cases with a session.
  EXPECT_TRUE(provider_->Requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "subagents"));
  // Without a store every call is refused.
  TaskToolOptions o;
  o.Provider = provider_;
  // WithTranscripts was not called on this tool, so it has no store, and even a plain foreground
  // prompt is turned down.
  EXPECT_EQ(TaskTool::New(o)->Execute(call_, R"({"prompt":"x"})").Err->Text(),
            "subagent transcript store is required");
}


TEST_F(TaskToolTest, ResolversPickTheRuntimeAndTheRecordedIdentity) {
  call_ = WithParentSession(call_, "owner");
  auto other = std::make_shared<testpeer::ScriptedProvider>(std::vector<Reply>{{Text("from kimi"), UsageChunk(3)}});
  TaskToolOptions o;
  // This provider has an empty script, so the answer "from kimi" can only come from the one the
  // resolver hands out.
  o.Provider = std::make_shared<testpeer::ScriptedProvider>(std::vector<Reply>{});
  o.ParentRegistry = parent_;
  o.ResolveProvider = [other](const std::string& model, const std::string& effort) -> Result<SubagentRuntime> {
    if (model == "broken") return Error::New("no such model");
    return SubagentRuntime{other, std::nullopt, 1000 + static_cast<int64_t>(effort.size())};
  };
  auto t = TaskTool::New(o);
  t->WithTranscripts(store_, "/work/case", "base-model", "base-effort");
  // The padding is deliberate: for the model "kimi" this returns " provider/kimi ", and the record
  // is expected to hold it trimmed. The empty effort is recorded as "default", not as the
  // "base-effort" given above.
  t->WithTranscriptIdentityResolver([](const std::string& model, const std::string& effort) {
    return std::pair<std::string, std::string>{" provider/" + model + " ", effort.empty() ? "default" : effort};
  });
  std::string reply = Run(t, R"({"prompt":"x","model":"kimi"})");
  ASSERT_EQ(reply.rfind("Subagent reference: ", 0), 0u) << reply;
  EXPECT_NE(reply.find("from kimi"), std::string::npos);
  auto meta = store_->LoadMeta(reply.substr(20, 41));
  EXPECT_EQ(meta->Model, "provider/kimi");
  EXPECT_EQ(meta->Effort, "default");
  // A failing resolver ends the call with its own message behind a prefix, and there is no
  // fallback to the base provider.
  EXPECT_EQ(Run(t, R"({"prompt":"x","model":"broken"})"), "error: sub-agent profile: no such model");
}

}  // namespace
}  // namespace vusk::agent
