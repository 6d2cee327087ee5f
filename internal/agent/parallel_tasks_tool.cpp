/*
 * Runs several subagents for one tool call and joins their answers into one text reply. Execute
 * decodes and checks the task list, then picks a route: with a caller's event sink, Schedule runs
 * each task on its own thread and starts dependents as their inputs finish; otherwise
 * RunAsBackgroundJobs hands each task to the task tool and waits for the jobs. In Schedule the
 * workers pass outcomes through a locked queue to the calling thread, which alone tracks
 * dependencies and writes result files. Scheduling relies on the earlier check, since a cycle
 * would leave it waiting for ever.
 */
#include "internal/agent/parallel_tasks_tool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/agent/reasoning_language.h"
#include "internal/agent/subagent_tools.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/remove_tree.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/bash_args.h"

namespace vusk::agent {
namespace {

// The default step limit of a scheduled subagent.
constexpr int64_t kScheduledMaxSteps = 20;

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"tasks":{"type":"array","description":"Array of sub-task descriptions to run in parallel.","items":{"type":"object","properties":{)"
    R"("prompt":{"type":"string","description":"The task prompt for the sub-agent."},)"
    R"("description":{"type":"string","description":"Optional short label shown in the job list."},)"
    R"("tools":{"type":"array","items":{"type":"string"},"description":"Optional tool whitelist for the sub-agent."},)"
    R"("max_steps":{"type":"integer","minimum":1,"description":"Optional max tool-call rounds."},)"
    R"("model":{"type":"string","description":"Optional model override."},)"
    R"("effort":{"type":"string","description":"Optional reasoning effort override."})"
    R"(},"required":["prompt"]}}},"required":["tasks"]})";

const std::string kRule = "\u2500\u2500";

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// The index counts from 0 and the label from 1, so an undescribed first task is "task-1".
std::string LabelOf(const ParallelTaskItem& task, size_t index) {
  return task.Description.empty() ? "task-" + std::to_string(index + 1) : task.Description;
}

// A private folder for one call's results: "parallel-wisdom-*" in the temporary folder, 0700.
std::string MakeResultsFolder() {
  std::error_code ec;
  // mkdtemp replaces the X characters in place, so it needs this writable copy. An empty return
  // makes the scheduler go on without result files.
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "parallel-wisdom-XXXXXX").string();
  if (ec || mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Writes a result file that did not exist before, 0600, never through a link.
void WriteResultFile(const std::string& dir, const std::string& name, const std::string& text) {
  // Opening the folder first and creating the file relative to that descriptor ties the file to
  // the folder that was opened, even if the path changes meanwhile.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dfd);
  if (fd < 0) return;  // a write failure only costs the dependent tasks their note
  // write may take only part of the text, so the loop continues from what was accepted. An
  // interrupted call is retried; another error ends the loop and leaves the file short.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

bool HasFiles(const std::string& dir) {
  std::error_code ec;
  // is_empty also returns false when it fails, so ec must be checked after it; an unreadable
  // folder counts as having no files.
  return !dir.empty() && !std::filesystem::is_empty(dir, ec) && !ec;
}

// The text between the first double quote and the next.
std::string ExtractJobID(const std::string& message) {
  // Text such as: job "task-3" started, gives task-3. A missing opening or closing quote gives an
  // empty ID.
  size_t a = message.find('"');
  if (a == std::string::npos) return "";
  size_t b = message.find('"', a + 1);
  return b == std::string::npos ? "" : message.substr(a + 1, b - a - 1);
}

// What one subagent left behind. A set err marks failure; an empty output without err is a success
// that had nothing to say.
struct Outcome {
  std::string output;
  std::optional<Error> err;
};

}  // namespace

// A missing or null "tasks" gives an empty list rather than an error, and Execute then reports
// that at least one task is required. Values of the wrong type become invalid-argument errors.
Result<std::vector<ParallelTaskItem>> DecodeParallelTasks(std::string_view raw) {
  auto wrap = [](const Error& e) { return builtin::InvalidArgs(e); };
  Result<json::Value> v = builtin::ParseArgs(raw);
  if (!v.ok()) return wrap(v.error());
  std::vector<ParallelTaskItem> out;
  auto list = v->find("tasks");
  if (list == v->end() || list->is_null()) return out;
  if (!list->is_array()) return wrap(Error::New("field \"tasks\" must be a list"));
  for (const json::Value& item : *list) {
    if (!item.is_object()) return wrap(Error::New("each task must be a JSON object"));
    ParallelTaskItem t;
    // Each key is paired with a pointer into t, so t has to stay in place until the reads are
    // done; it is moved into the list only at the end of the loop body.
    for (auto [key, field] : {std::pair<const char*, std::string*>{"prompt", &t.Prompt},
                              {"description", &t.Description},
                              {"model", &t.Model},
                              {"effort", &t.Effort}}) {
      if (Status st = builtin::ReadString(item, key, *field); !st.ok()) return wrap(st.error());
    }
    if (Status st = builtin::ReadStringList(item, "tools", t.Tools); !st.ok()) return wrap(st.error());
    if (Status st = builtin::ReadInteger(item, "max_steps", t.MaxSteps); !st.ok()) return wrap(st.error());
    auto deps = item.find("depends_on");
    if (deps != item.end() && !deps->is_null()) {
      if (!deps->is_array()) return wrap(Error::New("field \"depends_on\" must be a list of integers"));
      for (const json::Value& d : *deps) {
        // Strings and fractional numbers are refused, so "0" and 1.5 both give the list error.
        if (!d.is_number_integer()) return wrap(Error::New("field \"depends_on\" must be a list of integers"));
        t.DependsOn.push_back(d.get<int64_t>());
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Prompts and indexes are checked for the whole list first, which lets the search below index
// state and tasks with no bounds checks. Self references are also caught here, so a cycle found
// later spans at least two tasks.
Status ValidateParallelTaskItems(const std::vector<ParallelTaskItem>& tasks) {
  const int64_t n = static_cast<int64_t>(tasks.size());
  for (int64_t i = 0; i < n; ++i) {
    const std::string number = std::to_string(i + 1);
    if (Trimmed(tasks[i].Prompt).empty()) return Error::New("task " + number + ": prompt is required");
    for (size_t j = 0; j < tasks[i].DependsOn.size(); ++j) {
      const int64_t d = tasks[i].DependsOn[j];
      if (d < 0 || d >= n) {
        return Error::New("task " + number + ": depends_on[" + std::to_string(j) + "] = " + std::to_string(d) +
                          " out of range (0-" + std::to_string(n - 1) + ")");
      }
      if (d == i) return Error::New("task " + number + ": self-referencing depends_on");
    }
  }
  // Depth-first search without recursion: 0 unvisited, 1 being visited, 2 finished.
  std::vector<int> state(tasks.size(), 0);
  for (int64_t start = 0; start < n; ++start) {
    if (state[start] != 0) continue;
    // Each entry holds a task and the position of its next dependency to look at, which is what a
    // recursive call would keep in its frame.
    std::vector<std::pair<int64_t, size_t>> stack{{start, 0}};
    state[start] = 1;
    while (!stack.empty()) {
      auto& [task, next] = stack.back();
      if (next == tasks[task].DependsOn.size()) {
        // A finished task is not entered again, so two tasks sharing one input do not look like a
        // cycle; only meeting a task in state 1 does.
        state[task] = 2;
        stack.pop_back();
        continue;
      }
      // next must advance before push_back, which may move the stack's storage and leave task and
      // next dangling. With 0 needing 1 and 1 needing 0, the search pushes 0, then 1, then meets 0
      // in state 1 and names task 1.
      const int64_t dep = tasks[task].DependsOn[next++];
      if (state[dep] == 1) return Error::New("task dependency cycle detected at task " + std::to_string(dep + 1));
      if (state[dep] == 0) {
        state[dep] = 1;
        stack.push_back({dep, 0});
      }
    }
  }
  return Ok();
}

std::shared_ptr<ParallelTasksTool> NewParallelTasksTool(std::shared_ptr<const TaskTool> task,
                                                        std::shared_ptr<tool::Registry> reg) {
  return std::make_shared<ParallelTasksTool>(std::move(task), std::move(reg));
}

std::string ParallelTasksTool::Description() const {
  return "Dispatch multiple sub-agent tasks concurrently and collect their results. Each task runs in its "
         "own sub-agent in parallel. Blocks until all complete.";
}

std::string ParallelTasksTool::Schema() const { return std::string(kSchema); }

tool::CallResult ParallelTasksTool::Execute(const tool::CallContext& ctx, std::string_view raw) const {
  std::vector<ParallelTaskItem> tasks = VUSK_TRY(DecodeParallelTasks(raw));
  if (tasks.empty()) return Error::New("at least one task is required");
  if (tasks.size() == 1) {
    return Error::New("parallel_tasks with a single task is equivalent to task; use task instead");
  }
  VUSK_TRY(ValidateParallelTaskItems(tasks));
  CallInfo call = CallContext(ctx);
  // Both conditions are needed: the scheduler builds subagent IDs from the call and emits through
  // its sink without a null check.
  if (call.found && call.sink) return Schedule(ctx, tasks);
  return RunAsBackgroundJobs(ctx, tasks);
}

// The calling thread starts workers and collects exactly n outcomes. It alone touches remaining,
// started, outcomes and the result files, so the mutex has to cover only the queue.
std::string ParallelTasksTool::Schedule(const tool::CallContext& ctx,
                                        const std::vector<ParallelTaskItem>& tasks) const {
  const size_t n = tasks.size();
  const CallInfo call = CallContext(ctx);
  const TaskToolOptions& settings = task_->Settings();
  const std::shared_ptr<Gate> gate = SubagentGate(ctx);
  const std::string language = ReasoningLanguageFromContext(ctx);

  std::mutex mu;  // guards results
  std::condition_variable cv;
  std::deque<std::pair<size_t, Outcome>> results;

  // One subagent; emits its dispatch and result on the caller's stream.
  auto run_one = [&, call](size_t idx, std::string prompt) {
    const ParallelTaskItem& task = tasks[idx];
    const std::string label = LabelOf(task, idx);
    // For parent call-7 and index 1 this is "call-7/sub-2". The dispatch, the result and the sink
    // for nested calls share it, which ties them together on the stream.
    const std::string sub_id = call.parentID + "/sub-" + std::to_string(idx + 1);
    event::Event dispatch;
    dispatch.Kind = event::Kind::ToolDispatch;
    dispatch.Tool.ID = sub_id;
    dispatch.Tool.ParentID = call.parentID;
    dispatch.Tool.Name = "task";
    json::Value args = json::Value::object();
    args["description"] = label;
    args["prompt"] = prompt;
    dispatch.Tool.Args = json::Write(args).value_or("{}");
    dispatch.Tool.ReadOnly = true;
    call.sink->Emit(dispatch);

    event::Event done;
    done.Kind = event::Kind::ToolResult;
    done.Tool.ID = sub_id;
    done.Tool.ParentID = call.parentID;
    done.Tool.Name = "task";
    Outcome outcome;
    auto [model, effort] = task_->EffectiveProfile(task.Model, task.Effort);
    Result<SubagentRuntime> runtime = task_->ResolveRuntime(model, effort);
    if (!runtime.ok()) {
      outcome.err = runtime.error();
    } else {
      std::vector<provider::Message> seed;
      if (!settings.SystemPrompt.empty()) seed.push_back(provider::Message{provider::kRoleSystem, settings.SystemPrompt});
      // A max_steps of zero or less counts as unset and becomes 20.
      Options options = task_->SubagentOptions(task.MaxSteps > 0 ? task.MaxSteps : kScheduledMaxSteps, *runtime,
                                               gate, language);
      // A throw on this worker thread would end the process: it fails this task only.
      try {
        Result<std::string> answer =
            RunSubAgentWithSession(tool::TurnValues(ctx, ctx.ctx), runtime->Provider,
                                   SubagentToolRegistry(settings.ParentRegistry, task.Tools),
                                   std::make_shared<sessionfile::Session>(std::move(seed)), prompt, options,
                                   SubSinkFor(sub_id, call.sink));
        if (answer.ok()) {
          outcome.output = *answer;
        } else {
          outcome.err = answer.error();
        }
      } catch (const std::exception& e) {
        outcome.err = Error::New(std::string("internal error: ") + e.what());
      } catch (...) {
        outcome.err = Error::New("internal error: unknown exception");
      }
    }
    if (outcome.err) {
      done.Tool.Err = outcome.err->Text();
    } else {
      done.Tool.Output = outcome.output;
    }
    // Emitted before the outcome is queued, so a task's result reaches the stream before any
    // dependent it releases is dispatched.
    call.sink->Emit(done);
    std::lock_guard lock(mu);
    // Every path through the worker must queue one outcome, even after a failure, because the
    // collector waits for n of them.
    results.emplace_back(idx, std::move(outcome));
    cv.notify_all();
  };

  const std::string folder = MakeResultsFolder();
  std::vector<int64_t> remaining(n);
  std::vector<bool> started(n, false);
  std::vector<Outcome> outcomes(n);
  // Declared after the queue, its lock and the lambda, so on an early exit the threads are joined
  // before the things they use are destroyed.
  std::vector<std::jthread> workers;
  auto start = [&](size_t k) {
    started[k] = true;
    std::string prompt = tasks[k].Prompt;
    // The note is added only when there is something to read: an input that succeeds with empty
    // output writes no file.
    if (!tasks[k].DependsOn.empty() && HasFiles(folder)) {
      prompt = "Previous task results are available at " + folder +
               ". Read the relevant files with read_file before starting.\n\n" + prompt;
    }
    workers.emplace_back(run_one, k, std::move(prompt));
  };
  // Counts entries, not distinct tasks: depends_on [0,0] gives 2.
  for (size_t k = 0; k < n; ++k) remaining[k] = static_cast<int64_t>(tasks[k].DependsOn.size());
  for (size_t k = 0; k < n; ++k) {
    if (remaining[k] == 0) start(k);
  }
  // The check for cycles guarantees that some task can start and that each finished one brings the
  // rest closer, so n outcomes do arrive.
  for (size_t got = 0; got < n; ++got) {
    std::pair<size_t, Outcome> r;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !results.empty(); });
      r = std::move(results.front());
      results.pop_front();
    }
    const size_t p = r.first;
    outcomes[p] = std::move(r.second);
    // The file must be written before the loop below starts dependents, or they could run without
    // the result they waited for.
    if (!folder.empty()) {
      const std::string heading = "# Task " + std::to_string(p + 1) + " Result\n\n";
      if (!outcomes[p].output.empty()) {
        WriteResultFile(folder, "task-" + std::to_string(p + 1) + ".md", heading + Trimmed(outcomes[p].output));
      } else if (outcomes[p].err) {
        WriteResultFile(folder, "task-" + std::to_string(p + 1) + ".md", heading + "FAILED: " + outcomes[p].err->Text());
      }
    }
    for (size_t k = 0; k < n; ++k) {
      if (started[k] || remaining[k] <= 0) continue;
      // Subtracts one for each entry equal to p, so [0,0] falls from 2 to 0 when task 0 finishes,
      // matching the initial count.
      for (int64_t d : tasks[k].DependsOn) remaining[k] -= d == static_cast<int64_t>(p);
      if (remaining[k] == 0) start(k);
    }
  }
  // A worker may still be leaving its last lines after its outcome was taken, so join before the
  // folder and the locals go away.
  workers.clear();  // joins
  if (!folder.empty()) (void)fileutil::RemoveTree(folder);

  std::string reply = "Completed " + std::to_string(n) + " parallel tasks:\n";
  // Goes by task index, not by finishing order. Failed tasks get a section too and are included in
  // the count above.
  for (size_t k = 0; k < n; ++k) {
    reply += kRule + " task-" + std::to_string(k + 1) + " " + kRule + "\n";
    reply += outcomes[k].err ? "[FAILED] " + outcomes[k].err->Text() + "\n" : Trimmed(outcomes[k].output) + "\n";
  }
  return reply;
}

tool::CallResult ParallelTasksTool::RunAsBackgroundJobs(const tool::CallContext& ctx,
                                                        const std::vector<ParallelTaskItem>& tasks) const {
  if (!ctx.jobs) return Error::New("background jobs are not available in this context");
  const std::string session = tool::SessionFromContext(ctx);
  VUSK_TRY(ValidateParallelTaskItems(tasks));
  struct JobRef {
    std::string id, label;
  };
  std::vector<JobRef> dispatched;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const ParallelTaskItem& task = tasks[i];
    const std::string number = std::to_string(i + 1);
    if (Trimmed(task.Prompt).empty()) return Error::New("task " + number + ": prompt is required");
    const std::string label = LabelOf(task, i);
    json::Value args = json::Value::object();
    args["prompt"] = task.Prompt;
    args["description"] = label;
    // The task is started as a job, and the reply text carries the job ID in quotes, which
    // ExtractJobID takes out below.
    args["run_in_background"] = true;
    // Unset options are left out of the arguments, so the task tool sees them as absent rather
    // than as empty or zero values.
    if (!task.Tools.empty()) args["tools"] = task.Tools;
    if (task.MaxSteps > 0) args["max_steps"] = task.MaxSteps;
    if (!task.Model.empty()) args["model"] = task.Model;
    if (!task.Effort.empty()) args["effort"] = task.Effort;
    Result<std::string> encoded = json::Write(args);
    if (!encoded.ok()) return Error::Wrap("task " + number + ": marshal", encoded.error());
    tool::CallResult r = task_->Execute(ctx, *encoded);
    if (!r.ok()) return Error::Wrap("task " + number + " dispatch", *r.Err);
    dispatched.push_back({ExtractJobID(r.Text), label});
  }
  if (dispatched.empty()) return Error::New("no tasks were dispatched");
  std::vector<std::string> ids;
  for (const JobRef& j : dispatched) ids.push_back(j.id);
  // Waits for these IDs within the caller's session, after all tasks have been dispatched, so the
  // jobs can overlap.
  std::vector<tool::JobResult> results = ctx.jobs->WaitForSession(ctx.ctx, session, ids, 0);
  if (results.empty()) return std::string("No parallel task results available.");
  // The count here is of results that came back, not of tasks requested.
  std::string reply = "Completed " + std::to_string(results.size()) + " parallel tasks:\n";
  for (const tool::JobResult& r : results) {
    // A job labelled b with ID task-2 gets a heading with b and then the line "[task-2] done";
    // without a label the ID serves as heading.
    reply += kRule + " " + (r.Label.empty() ? r.ID : r.Label) + " " + kRule + "\n[" + r.ID + "] " + r.Status +
             "\n" + Trimmed(r.Output) + "\n";
  }
  return reply;
}

}  // namespace vusk::agent
