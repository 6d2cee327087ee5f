// Running the hooks of a session. Each event builds a JSON payload, runs every hook declared
// for it (and, for the tool events, matching the tool) one after another through the spawner,
// and decides from exit status and time-out whether the hook passed, warned, blocked or failed.
// Every outcome but "pass" reaches the user through the notifier; a "block" of "PreToolUse" or
// "UserPromptSubmit" stops the call or the prompt and later hooks of that event do not run.
//
// The runner keeps no state between events and its hook list never changes, so any number of
// events may run at once from different threads.
//
//   auto runner = std::make_shared<hook::Runner>(hook::Load({...}), root, nullptr, warn);
//   auto [blocked, why] = runner->PreToolUse(ctx, "bash", args_json);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hook/settings.h"
#include "internal/hook/spawn.h"
#include "internal/hook/tool_hooks.h"

namespace vusk::hook {

// What a hook is told about its event; empty and zero fields are left out of the JSON.
struct Payload {
  std::string Event;
  std::string Cwd;
  std::string ToolName;
  std::string ToolArgs;  // raw JSON; carried as a JSON string when it is not valid JSON
  std::string Subject;
  std::string ToolResult;
  std::string Prompt;
  std::string LastAssistantText;
  int64_t Turn = 0;
  std::string Message;
  std::string Trigger;
  std::string Reasoning;
  std::string Reason;  // why an approval asks (a read outside the workspace names the path)
};

// The compact JSON a hook reads on its standard input, without the line feed.
std::string EncodePayload(const Payload& p);

inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kError = "error";

struct Outcome {
  ResolvedHook Hook;
  std::string Decision;
  int ExitCode = -1;
  std::string Stdout, Stderr;
  bool TimedOut = false;
  bool Truncated = false;
  std::chrono::steady_clock::duration Duration{};
};

struct Report {
  std::string Event;
  std::vector<Outcome> Outcomes;  // in run order
  bool Blocked = false;
};

// Whether `hook` applies to a call of `tool`: always for events without a tool; else its
// `match` ("" or "*": every tool) must match the whole name. A pattern RE2 refuses matches
// nothing.
bool MatchesTool(const ResolvedHook& hook, std::string_view tool);

// Runs the hooks of `payload.Event` in order (DefaultSpawner when `spawner` is empty).
Report Run(const Context& ctx, const Payload& payload, const std::vector<ResolvedHook>& hooks,
           const Spawner& spawner = nullptr);

// One line for the user: "hook [project/PreToolUse] <command> — block (output truncated): why".
std::string FormatOutcome(const Outcome& o);

class Runner : public ToolHooks {
 public:
  using Notify = std::function<void(const std::string&)>;

  Runner(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner = nullptr,
         Notify notify = nullptr);

  // Block flag and message.
  std::pair<bool, std::string> PreToolUse(const Context& ctx, std::string_view tool,
                                          std::string_view args) override;
  void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                   std::string_view result) override;
  void PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                         std::string_view args, std::string_view reason = {});
  std::pair<bool, std::string> PromptSubmit(const Context& ctx, std::string_view prompt,
                                            int64_t turn);
  void Stop(const Context& ctx, std::string_view last_assistant_text, int64_t turn);
  void SessionStart(const Context& ctx);
  void SessionEnd(const Context& ctx);
  void SubagentStop(const Context& ctx, std::string_view last_text) override;
  void Notification(const Context& ctx, std::string_view message);
  // The first passing hook's non-empty output replaces the reasoning; else it stays.
  std::string PostLLMCall(const Context& ctx, const std::string& reasoning, int64_t turn) override;
  // Every hook's non-empty output, one per line, whatever its decision.
  std::string PreCompact(const Context& ctx, std::string_view trigger) override;

  bool Has(std::string_view event) const;
  bool HasPostLLMCall() const override { return Has(kPostLLMCall); }
  bool RunsAroundToolCalls() const override { return Has(kPreToolUse) || Has(kPostToolUse); }
  bool Enabled() const { return !hooks_.empty(); }
  const std::vector<ResolvedHook>& Hooks() const { return hooks_; }

 private:
  Payload Base(std::string_view event) const;
  Report Fire(const Context& ctx, const Payload& p) const;
  // Tells the user about every outcome that did not pass; the block flag and its text.
  std::pair<bool, std::string> Handle(const Report& report) const;

  const std::vector<ResolvedHook> hooks_;
  const std::string cwd_;
  const Spawner spawner_;
  const Notify notify_;
};

}  // namespace vusk::hook
