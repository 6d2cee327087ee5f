// "/plan-exec" hands the agent's todo list to a goal turn as an execution brief; "/prometheus"
// starts a planning interview as a goal.
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/control/project_modules.h"

namespace vusk::control {
namespace {

constexpr std::string_view kRoutingRules =
    "## Routing rules\n"
    "1. Group steps by MODULE — same module = serial, different modules = parallel batches\n"
    "2. Research/exploration across modules = use parallel_tasks\n"
    "3. Dispatch each batch via parallel_tasks — each sub-agent gets one module’s context\n"
    "4. Verify each batch before the next\n"
    "5. Failures: fix before moving on\n\n"
    "Goal: each sub-agent focuses on one module and does not carry irrelevant context.";

std::string ExecutionBrief(const std::vector<evidence::TodoItem>& todos, size_t done,
                           const std::vector<std::string>& modules) {
  std::string out = "You are the execution conductor. Route each step to the right sub-agent by module.\n\n";
  if (!modules.empty()) {
    out += "## Project modules detected\n\n";
    for (const std::string& m : modules) out += "- " + m + "/\n";
    out += "\nRoute steps to the module they belong to. Steps in different modules can run in parallel.\n\n";
  }
  out += "## Plan steps\n\n";
  for (const auto& t : todos) {
    const bool completed = t.Status == "completed";
    out += "- [" + std::string(completed ? "x" : " ") + "] " + t.Content + " (" +
           (t.Status.empty() ? std::string("pending") : t.Status) + ")\n";
  }
  out += "\n" + std::string(kRoutingRules);
  if (done > 0) {
    out += "\n\nNote: " + std::to_string(done) + "/" + std::to_string(todos.size()) +
           " steps are already completed. Focus on the remaining " + std::to_string(todos.size() - done) + " steps.";
  }
  return out;
}

// The word must end the text or be followed by white space, so "/plan-executor" is not taken for
// "/plan-exec". The size test keeps the index inside the text.
bool FirstWordIs(std::string_view text, std::string_view word) {
  return text == word || (text.starts_with(word) && text.size() > word.size() && IsSpace(text[word.size()]));
}

}  // namespace

// Without a runner nothing starts. The prompt fills two parameters of the guarded run, while the
// display text goes along on its own.
void Controller::StartGoalTurn(const std::string& prompt, const std::string& display, TurnOrigin origin) {
  if (!runner_) return;
  RunGuardedConfigured(origin, prompt, prompt, display);
}

// True means the line was one of the two commands and has been dealt with, even if it ended in a
// notice and no turn. False leaves the line to the caller.
bool Controller::HandlePlanCommand(const std::string& trimmed, const std::string& display, bool remote) {
  const TurnOrigin origin = remote ? TurnOrigin::Remote : TurnOrigin::Local;
  if (FirstWordIs(trimmed, "/plan-exec")) {
    bool strict = false;
    for (auto w : SplitFields(trimmed)) strict = strict || w == "--strict";
    const auto todos = Todos();
    if (todos.empty()) {
      Notice("no active plan with todos to execute");
      return true;
    }
    size_t done = 0;
    for (const auto& t : todos) done += t.Status == "completed";
    // Looked for from the workspace: the session folder usually lies in the user's home, whose
    // folder names are not the project's.
    const std::vector<std::string> modules =
        DetectProjectModules(workspace_root_.empty() ? session_dir_ : workspace_root_);
    const std::string brief = ExecutionBrief(todos, done, modules);
    if (!modules.empty()) {
      std::string names;
      for (const std::string& m : modules) names += (names.empty() ? "" : ", ") + m;
      Notice("plan-exec: detected " + std::to_string(modules.size()) + " modules — " + names);
    }
    SetPlanMode(false);
    // The goal is named after the first step alone; the full list reaches the agent through the
    // brief. Plan mode is already off here, so the goal turn starts outside it.
    SetGoalMode("execute plan: " + ShortGoalForNotice(todos.front().Content), GoalResearchMode::Auto);
    GoalStrict(strict);
    Notice("plan-exec: dispatching " + std::to_string(todos.size()) + " plan steps (strict=" +
           (strict ? "true" : "false") + ")");
    StartGoalTurn(brief, display, origin);
    return true;
  }
  if (FirstWordIs(trimmed, "/prometheus")) {
    // 11 is the length of "/prometheus", which FirstWordIs has just matched.
    const std::string rest(TrimSpace(std::string_view(trimmed).substr(11)));
    if (rest.empty() || rest == "--strict") {
      Notice("usage: /prometheus <your task description>");
      return true;
    }
    // Since rest is trimmed, a match with the trailing space means that a task follows: "--strict
    // split the module" gives the task "split the module" once nine characters are cut. A lone
    // "--strict" was turned away above.
    const bool strict = rest.starts_with("--strict ");
    const std::string task = strict ? rest.substr(9) : rest;
    // The goal loop ends its run on the marker [goal:complete], so the prompt has to ask for it.
    const std::string prompt =
        "You are Prometheus, a strategic planner. Interview the user one question at a time. Cover: scope, "
        "modules, files, constraints, tests. When ready, output a numbered plan with each step tagged by module. "
        "End with [goal:complete]. Do not implement.\n\nFor independent research directions, use parallel_tasks "
        "before planning.\n\n## User request\n\n" +
        task + "\n\nBegin the interview by asking your first clarifying question.";
    SetPlanMode(false);
    SetGoalMode("plan: " + ShortGoalForNotice(task), GoalResearchMode::Auto);
    GoalStrict(strict);
    Notice("prometheus: starting planning interview");
    StartGoalTurn(prompt, display, origin);
    return true;
  }
  return false;
}

}  // namespace vusk::control
