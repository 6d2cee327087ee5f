// The parallel_tasks tool with a provider that answers each subagent by its prompt.
#include "internal/agent/parallel_tasks_tool.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "internal/agent/agent_test_support.h"
#include "internal/agent/reasoning_language.h"
#include "internal/agent/subagent_tools.h"
#include "internal/jobs/manager.h"
#include "tests/support/temp_dir.h"

namespace vusk::agent {
namespace {

namespace fs = std::filesystem;
using testpeer::Call;
using testpeer::Text;
using testpeer::UsageChunk;

// Answers "answer <prompt>" to the first request of a subagent (or calls read_file first when the
// prompt says "read"), fails for a prompt "fail", and notes what the results folder held when a
// prompt named it.
class PromptProvider : public provider::Provider {
 public:
  std::string Name() const override { return "prompted"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override {
    std::string prompt;
    bool after_tool = false;
    // The loop leaves the last user message in prompt, and after_tool is true only when the very
    // last message is a tool result.
    for (const auto& m : request.Messages) {
      if (m.Role == provider::kRoleUser) prompt = m.Content;
      after_tool = m.Role == provider::kRoleTool;
    }
    {
      // Subagent threads share this provider, hence the lock. The folder has to be listed now,
      // because the tool deletes it before Execute returns.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      std::smatch match;
      static const std::regex note("Previous task results are available at (\\S+)\\. ");
      if (std::regex_search(prompt, match, note)) {
        folder_ = match[1];
        for (const auto& e : fs::directory_iterator(folder_)) {
          seen_[e.path().filename().string()] = testing::ReadFile(e.path());
        }
      }
    }
    testpeer::Reply reply;
    // A dependent task's prompt follows a note and a blank line, so the last line is the task's
    // own text. Without a newline rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
    // prompt.
    const std::string last_line = prompt.substr(prompt.rfind('\n') + 1);
    if (last_line == "fail") {
      reply = {provider::Chunk{.Type = provider::ChunkError, .Err = Error::New("model refused")}};
    } else if (last_line == "loop") {
      // The counter gives each call its own ID. It is atomic because it is used after mu_ is
      // released.
      reply = {Call("l" + std::to_string(calls_.fetch_add(1)), "read_file", "{}"), UsageChunk(5)};
    } else if (last_line.rfind("read", 0) == 0 && !after_tool) {
      // Asks for the file just once: the request that follows the tool result falls through to the
      // text answer, which ends the subagent's run.
      reply = {Call("r1", "read_file", "{}"), UsageChunk(5)};
    } else {
      // The padding lets the tests see that answers are trimmed in the reply and in the result
      // files.
      reply = {Text("  answer " + last_line + "  "), UsageChunk(5)};
    }
    return provider::ChunkStream::Start(ctx, [reply](const Context&, provider::ChunkSink& sink) -> Status {
      for (const auto& c : reply) {
        if (c.Type == provider::ChunkError) return *c.Err;
        if (!sink.Send(c)) return Ok();
      }
      return Ok();
    });
  }
  std::mutex mu_;  // guards the fields below
  std::vector<provider::Request> requests_;
  std::string folder_;
  std::map<std::string, std::string> seen_;
  std::atomic<int> calls_{0};
};

// Members are built by their initializers before the constructor body runs, so the registry,
// provider and store exist when the task tool receives them. The call context a test passes
// decides which route Execute takes.
class ParallelTasksTest : public ::testing::Test {
 protected:
  ParallelTasksTest() {
    parent_->Add(testpeer::Tool("read_file", true, [this](const tool::CallContext&, std::string_view) {
      reads_.fetch_add(1);
      return tool::CallResult("file text");
    }));
    TaskToolOptions o;
    o.Provider = provider_;
    o.ParentRegistry = parent_;
    // Differs from the 20 steps a scheduled subagent gets by default, so the last test can tell
    // which limit applied.
    o.MaxSteps = 40;
    o.SystemPrompt = std::string(kTaskSystemPrompt);
    task_ = TaskTool::New(o);
    task_->WithTranscripts(store_, "/work/case", "m", "e");
    tool_ = NewParallelTasksTool(task_, parent_);
    // A call with an ID and a sink makes Execute schedule the subagents itself; "call-7" becomes
    // the prefix of their IDs.
    call_.has_call = true;
    call_.call_id = "call-7";
    call_.sink = sink_;
  }
  std::string Run(const std::string& args) {
    tool::CallResult r = tool_->Execute(call_, args);
    return r.ok() ? r.Text : "error: " + r.Err->Text();
  }

  testing::TempDir dir_;
  std::shared_ptr<SubagentStore> store_ = SubagentStore::ForSessionDir(dir_.path().string());
  std::shared_ptr<tool::Registry> parent_ = tool::NewRegistry();
  std::shared_ptr<PromptProvider> provider_ = std::make_shared<PromptProvider>();
  std::shared_ptr<testpeer::RecordingSink> sink_ = std::make_shared<testpeer::RecordingSink>();
  std::shared_ptr<TaskTool> task_;
  std::shared_ptr<ParallelTasksTool> tool_;
  tool::CallContext call_;
  // Atomic because subagents on different threads may run read_file at the same time.
  std::atomic<int> reads_{0};
};

TEST_F(ParallelTasksTest, BadTaskListsFailBeforeAnythingRuns) {
  struct Case {
    std::string tasks;
    std::string want;
  };
  // Indexes in depends_on count from 0, while messages number tasks from 1. In the second cycle
  // case the search finishes task 1, goes from task 2 to task 3 and meets task 2 again, so task 2
  // is the one named.
  const Case cases[] = {
      {"[]", "at least one task is required"},
      {R"([{"prompt":"a"}])", "parallel_tasks with a single task is equivalent to task; use task instead"},
      {R"([{"prompt":"a","depends_on":[5]},{"prompt":"b"},{"prompt":"c"}])",
       "task 1: depends_on[0] = 5 out of range (0-2)"},
      {R"([{"prompt":"a","depends_on":[0]},{"prompt":"b"}])", "task 1: self-referencing depends_on"},
      {R"([{"prompt":"a","depends_on":[1]},{"prompt":"b","depends_on":[0]}])", "task dependency cycle detected at task 1"},
      {R"([{"prompt":"a"},{"prompt":"b","depends_on":[2]},{"prompt":"c","depends_on":[1]}])",
       "task dependency cycle detected at task 2"},
      {R"([{"prompt":"a"},{"prompt":"  "}])", "task 2: prompt is required"},
      {R"([{"prompt":"a","depends_on":"0"},{"prompt":"b"}])", "invalid args: field \"depends_on\" must be a list of integers"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run("{\"tasks\":" + c.tasks + "}"), "error: " + c.want) << c.tasks;
  // An empty list shows that the checks come before any subagent starts.
  EXPECT_TRUE(provider_->requests_.empty());
}

TEST_F(ParallelTasksTest, DependentTasksStartAfterTheirInputsAndReadTheirResults) {
  call_ = WithReasoningLanguagePreference(call_, "zh");
  // Tasks 1 and 2 start at once, the second with a tool round before its answer. Task 3 waits for
  // both and so finds two files in the folder.
  std::string reply = Run(R"({"tasks":[{"prompt":"one"},{"prompt":"read two","description":"second"},
                                       {"prompt":"three","depends_on":[0,1]}]})");
  // Sections follow task order whatever order the subagents finish in, and a heading holds the
  // task number, not the description "second".
  EXPECT_EQ(reply,
            "Completed 3 parallel tasks:\n"
            "\u2500\u2500 task-1 \u2500\u2500\nanswer one\n"
            "\u2500\u2500 task-2 \u2500\u2500\nanswer read two\n"
            "\u2500\u2500 task-3 \u2500\u2500\nanswer three\n");
  // The provider's fields can be read here without mu_ because the tool joins its workers before
  // Execute returns.
  ASSERT_FALSE(provider_->folder_.empty());
  // rfind with position 0 can match only at the start, so a result of 0 means the text has this
  // prefix.
  EXPECT_EQ(provider_->folder_.rfind(fs::temp_directory_path().string() + "/parallel-wisdom-", 0), 0u);
  EXPECT_EQ(provider_->seen_, (std::map<std::string, std::string>{{"task-1.md", "# Task 1 Result\n\nanswer one"},
                                                                   {"task-2.md", "# Task 2 Result\n\nanswer read two"}}));
  EXPECT_FALSE(fs::exists(provider_->folder_));
  // Every subagent has the task system prompt and the caller's reasoning language.
  for (const auto& req : provider_->requests_) {
    EXPECT_EQ(req.Messages[0].Content, std::string(kTaskSystemPrompt));
    EXPECT_NE(req.Messages[1].Content.find("<reasoning-language>"), std::string::npos);
  }
  // The caller's stream shows each subagent and its own calls beneath it.
  std::vector<std::string> ids;
  for (const auto& ev : sink_->OfKind(event::Kind::ToolDispatch)) {
    ids.push_back(ev.Tool.ID + "<" + ev.Tool.ParentID + ":" + ev.Tool.Name);
  }
  // Workers emit in an order that can vary between runs. After sorting, '/' comes before '<',
  // which puts the read_file call of sub-2 ahead of sub-2 itself.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"call-7/sub-1<call-7:task", "call-7/sub-2/r1<call-7/sub-2:read_file",
                                           "call-7/sub-2<call-7:task", "call-7/sub-3<call-7:task"}));
  // One result for each of the three subagents and one for the read_file call.
  EXPECT_EQ(sink_->OfKind(event::Kind::ToolResult).size(), 4u);
  EXPECT_FALSE(fs::exists(dir_ / "subagents")) << "scheduled tasks are not stored";
}

TEST_F(ParallelTasksTest, AFailedInputStillLetsItsDependentRun) {
  // A failure counts as a finished input: task 2 still starts, and it finds the failure recorded
  // in task-1.md.
  std::string reply = Run(R"({"tasks":[{"prompt":"fail"},{"prompt":"after","depends_on":[0]}]})");
  EXPECT_EQ(reply.rfind("Completed 2 parallel tasks:\n\u2500\u2500 task-1 \u2500\u2500\n[FAILED] sub-agent: ", 0), 0u)
      << reply;
  EXPECT_NE(reply.find("\u2500\u2500 task-2 \u2500\u2500\nanswer after\n"), std::string::npos) << reply;
  ASSERT_EQ(provider_->seen_.count("task-1.md"), 1u);
  EXPECT_EQ(provider_->seen_["task-1.md"].rfind("# Task 1 Result\n\nFAILED: sub-agent: ", 0), 0u);
}

TEST_F(ParallelTasksTest, WithoutACallContextTheTasksRunAsBackgroundJobs) {
  auto manager = jobs::NewManager(nullptr);
  tool::CallContext plain;
  // This context has no call ID or sink, so Execute takes the job route, which needs a job service
  // and a session to wait in.
  plain.jobs = jobs::ToolJobs(manager);
  plain = WithParentSession(plain, "owner");
  // A job receives the task's own prompt with no note about earlier results, so task 1 still
  // answers "answer one".
  tool::CallResult r = tool_->Execute(plain, R"({"tasks":[{"prompt":"one","depends_on":[1]},{"prompt":"two","description":"b"}]})");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  // The references vary, hence a pattern. On this route the heading is the description when there
  // is one. The two spaces before each answer survive because trimming touches only the ends of
  // the whole job output.
  std::regex want(
      "Completed 2 parallel tasks:\n"
      "\u2500\u2500 task-1 \u2500\u2500\n\\[task-1\\] done\nSubagent reference: sa_\\w+\n\nFinal answer:\n  answer one\n"
      "\u2500\u2500 b \u2500\u2500\n\\[task-2\\] done\nSubagent reference: sa_\\w+\n\nFinal answer:\n  answer two\n");
  EXPECT_TRUE(std::regex_match(r.Text, want)) << r.Text;
  // Without a job service this route returns an error before it dispatches a task.
  plain.jobs = nullptr;
  EXPECT_EQ(tool_->Execute(plain, R"({"tasks":[{"prompt":"a"},{"prompt":"b"}]})").Err->Text(),
            "background jobs are not available in this context");
  manager->CloseWithGrace(std::chrono::seconds(10));
}


TEST_F(ParallelTasksTest, ScheduledSubagentsGetTwentyStepsUnlessTheyAsk) {
  // Both subagents call a tool at every step until their budget ends.
  std::string reply = Run(R"({"tasks":[{"prompt":"loop"},{"prompt":"loop","max_steps":3}]})");
  EXPECT_EQ(reply.rfind("Completed 2 parallel tasks:\n", 0), 0u) << reply;
  // Each step reads once: the first subagent stops at the scheduled default of 20, not at the
  // fixture's 40, and the second at its own limit of 3.
  EXPECT_EQ(reads_.load(), 20 + 3);
}

}  // namespace
}  // namespace vusk::agent
