/*
 * Runs the configured hook commands for an event and turns their exit states into decisions. Each
 * Runner method fills a payload, Fire hands it to Run, which feeds it as JSON to the matching
 * hooks one after another, and Handle reports the outcomes that did not pass. The first blocking
 * outcome ends the run. PreToolUse and PromptSubmit return the block to their caller, while
 * PostLLMCall and PreCompact return text taken from the hooks' output.
 */
#include "internal/hook/runner.h"

#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_raw.h"
#include "internal/base/strings.h"
#include "internal/provider/line_reader.h"

namespace vusk::hook {
namespace {

constexpr size_t kShownCommandRunes = 60;

bool IsToolEvent(std::string_view event) {
  return event == kPreToolUse || event == kPostToolUse || event == kPermissionRequest;
}

// Only these two events can be stopped by a hook; for the others a timeout or exit code 2 is a
// warning.
bool CanBlock(std::string_view event) { return event == kPreToolUse || event == kUserPromptSubmit; }

// The order of the tests matters: a command that could not be started is an error and does not
// block, whatever the event. A timeout blocks where blocking is possible. Exit code 0 passes, 2
// blocks a tool call or a prompt, and any other code, such as 1, warns.
std::string Decide(const ResolvedHook& hook, const SpawnResult& r) {
  if (r.SpawnErr) return std::string(kError);
  if (r.TimedOut) return std::string(CanBlock(hook.event) ? kBlock : kWarn);
  if (r.ExitCode == 0) return std::string(kPass);
  if (r.ExitCode == 2 && CanBlock(hook.event)) return std::string(kBlock);
  return std::string(kWarn);
}

// The stderr an outcome keeps: what the hook wrote, else why it could not run or that it ran out
// of time.
std::string StderrFor(const SpawnResult& r, std::chrono::milliseconds timeout) {
  if (!r.Stderr.empty()) return r.Stderr;
  if (r.SpawnErr) return r.SpawnErr->Text();
  if (r.TimedOut) return "hook timed out after " + provider::FormatDuration(timeout);
  return {};
}

// The first `n` characters of `s` and "…" when it is longer.
std::string Shorten(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < s.size() && count < n; ++count) pos += DecodeRune(s, pos).second;
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

}  // namespace

std::string EncodePayload(const Payload& p) {
  json::Value v = json::Value::object();
  v["event"] = p.Event;
  v["cwd"] = p.Cwd;
  // Empty fields are left out, so a hook sees a missing key and not an empty string. The event and
  // the folder are written in any case, and a turn of 0 is left out too.
  auto put = [&v](const char* key, const std::string& text) {
    if (!text.empty()) v[key] = text;
  };
  put("toolName", p.ToolName);
  if (!p.ToolArgs.empty()) {
    // Arguments the model garbled still reach the hook, as text.
    if (json::Valid(p.ToolArgs).ok()) {
      // Embedded as JSON, not as a quoted string: {"a":1} reaches the hook as an object, while the
      // broken {"a": arrives as a string.
      v["toolArgs"] = json::Raw(p.ToolArgs);
    } else {
      v["toolArgs"] = p.ToolArgs;
    }
  }
  put("subject", p.Subject);
  put("toolResult", p.ToolResult);
  put("prompt", p.Prompt);
  put("lastAssistantText", p.LastAssistantText);
  if (p.Turn != 0) v["turn"] = p.Turn;
  put("message", p.Message);
  put("trigger", p.Trigger);
  put("reasoning", p.Reasoning);
  put("reason", p.Reason);
  // Strings are repaired on writing and the arguments were checked, so this does not fail.
  return json::Write(v).value_or("{}");
}

// The pattern applies to tool events alone; for other events it is ignored and the hook runs.
// Empty and "*" match all tools.
bool MatchesTool(const ResolvedHook& hook, std::string_view tool) {
  if (!IsToolEvent(hook.event)) return true;
  const std::string& m = hook.config.match;
  if (m.empty() || m == "*") return true;
  RE2::Options opts;
  opts.set_log_errors(false);
  // The pattern has to cover the whole name: "edit" matches the tool edit but not multi_edit, and
  // "edit|write" matches either. A pattern that does not compile matches no tool, and RE2 logs
  // nothing about it.
  RE2 re("^(?:" + m + ")$", opts);
  if (!re.ok()) return false;
  return RE2::FullMatch(re2::StringPiece(tool.data(), tool.size()), re);
}

// Runs the hooks in list order and waits for one before starting the next. The report holds the
// hooks that ran, so those after a block do not appear in it.
Report Run(const Context& ctx, const Payload& payload, const std::vector<ResolvedHook>& hooks,
           const Spawner& spawner) {
  // An empty spawner stands for DefaultSpawner. The conditional yields a temporary, which the
  // reference keeps alive until the function returns.
  const Spawner& spawn = spawner ? spawner : Spawner(DefaultSpawner);
  Report report{.Event = payload.Event};
  // Encoded once, so all hooks of the event read the same input, ended by a newline.
  const std::string stdin_text = EncodePayload(payload) + "\n";
  for (const ResolvedHook& h : hooks) {
    if (h.event != payload.Event || !MatchesTool(h, payload.ToolName)) continue;
    const auto timeout = h.Timeout();
    const auto start = std::chrono::steady_clock::now();
    // The hook's own folder goes before the session's. With the session in "/w", a hook folder
    // "tools" becomes "/w/tools".
    std::string cwd = h.config.cwd.empty() ? payload.Cwd : h.config.cwd;
    // A relative folder is taken in the session's folder, not in the program's own: an editor or
    // the desktop starts the program anywhere, and a guard that cannot start lets the call pass.
    if (!cwd.empty() && cwd.front() != '/' && !payload.Cwd.empty()) cwd = payload.Cwd + "/" + cwd;
    SpawnResult r = spawn(ctx, {.Command = h.config.command,
                                .Cwd = cwd,
                                .Stdin = stdin_text,
                                .Timeout = timeout});
    Outcome o{.Hook = h,
              .Decision = Decide(h, r),
              .ExitCode = r.ExitCode,
              .Stdout = r.Stdout,
              .Stderr = StderrFor(r, timeout),
              .TimedOut = r.TimedOut,
              .Truncated = r.Truncated,
              .Duration = std::chrono::steady_clock::now() - start};
    // Read before the outcome is moved into the report, since its strings can't be relied on
    // afterwards.
    const bool blocked = o.Decision == kBlock;
    report.Outcomes.push_back(std::move(o));
    if (blocked) {
      report.Blocked = true;
      return report;
    }
  }
  return report;
}

std::string FormatOutcome(const Outcome& o) {
  std::string line = "hook [" + o.Hook.scope + "/" + o.Hook.event + "] " +
                     Shorten(o.Hook.config.command, kShownCommandRunes) + " — " + o.Decision;
  if (o.Truncated) line += " (output truncated)";
  // Stderr goes before stdout and only one of them is shown. A hook that wrote nothing to stderr
  // but failed to start or timed out still has a text here, put there by StderrFor.
  if (auto err = TrimSpace(o.Stderr); !err.empty()) {
    line += ": " + std::string(err);
  } else if (auto out = TrimSpace(o.Stdout); !out.empty()) {
    line += ": " + std::string(out);
  }
  return line;
}

Runner::Runner(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner, Notify notify)
    : hooks_(std::move(hooks)),
      cwd_(std::move(cwd)),
      spawner_(std::move(spawner)),
      notify_(std::move(notify)) {}

Payload Runner::Base(std::string_view event) const {
  return Payload{.Event = std::string(event), .Cwd = cwd_};
}

Report Runner::Fire(const Context& ctx, const Payload& p) const {
  return Run(ctx, p, hooks_, spawner_);
}

// Passing hooks stay silent; every other outcome goes to the notify callback if one is set. Run
// stops at the first block, so there is at most one block text and it belongs to the last outcome.
std::pair<bool, std::string> Runner::Handle(const Report& report) const {
  std::string block_text;
  for (const Outcome& o : report.Outcomes) {
    if (o.Decision == kPass) continue;
    std::string text = FormatOutcome(o);
    if (notify_) notify_(text);
    if (o.Decision == kBlock) block_text = std::move(text);
  }
  return {report.Blocked, report.Blocked ? block_text : std::string()};
}

std::pair<bool, std::string> Runner::PreToolUse(const Context& ctx, std::string_view tool,
                                                std::string_view args) {
  Payload p = Base(kPreToolUse);
  p.ToolName = tool;
  p.ToolArgs = args;
  return Handle(Fire(ctx, p));
}

void Runner::PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                         std::string_view result) {
  Payload p = Base(kPostToolUse);
  p.ToolName = tool;
  p.ToolArgs = args;
  p.ToolResult = result;
  // The result is dropped because this event cannot block; Handle is called for its notifications.
  Handle(Fire(ctx, p));
}

void Runner::PermissionRequest(const Context& ctx, std::string_view tool,
                               std::string_view subject, std::string_view args,
                               std::string_view reason) {
  Payload p = Base(kPermissionRequest);
  p.ToolName = tool;
  p.Subject = subject;
  p.ToolArgs = args;
  p.Reason = reason;
  Handle(Fire(ctx, p));
}

std::pair<bool, std::string> Runner::PromptSubmit(const Context& ctx, std::string_view prompt,
                                                  int64_t turn) {
  Payload p = Base(kUserPromptSubmit);
  p.Prompt = prompt;
  p.Turn = turn;
  // The returned flag tells the caller that a hook refused the prompt, and the text says which
  // hook and why.
  return Handle(Fire(ctx, p));
}

void Runner::Stop(const Context& ctx, std::string_view last_assistant_text, int64_t turn) {
  Payload p = Base(kStop);
  p.LastAssistantText = last_assistant_text;
  p.Turn = turn;
  Handle(Fire(ctx, p));
}

void Runner::SessionStart(const Context& ctx) { Handle(Fire(ctx, Base(kSessionStart))); }

void Runner::SessionEnd(const Context& ctx) { Handle(Fire(ctx, Base(kSessionEnd))); }

void Runner::SubagentStop(const Context& ctx, std::string_view last_text) {
  Payload p = Base(kSubagentStop);
  p.LastAssistantText = last_text;
  Handle(Fire(ctx, p));
}

void Runner::Notification(const Context& ctx, std::string_view message) {
  Payload p = Base(kNotification);
  p.Message = message;
  Handle(Fire(ctx, p));
}

// Lets a hook replace the reasoning text. All matching hooks run, and the first that passes with
// non-blank stdout supplies the replacement, trimmed. Output of a hook that warned is not used,
// and without a replacement the reasoning comes back unchanged.
std::string Runner::PostLLMCall(const Context& ctx, const std::string& reasoning, int64_t turn) {
  // Skips building and encoding the payload when no hook listens for this event.
  if (!Has(kPostLLMCall)) return reasoning;
  Payload p = Base(kPostLLMCall);
  p.Reasoning = reasoning;
  p.Turn = turn;
  Report report = Fire(ctx, p);
  Handle(report);
  for (const Outcome& o : report.Outcomes) {
    if (o.Decision != kPass) continue;
    if (auto out = TrimSpace(o.Stdout); !out.empty()) return std::string(out);
  }
  return reasoning;
}

// Unlike PostLLMCall, this collects the stdout of every hook that ran, including those that
// warned. Blank outputs are skipped and the rest is trimmed and joined by line breaks: "a\n" and "
// b" give "a\nb".
std::string Runner::PreCompact(const Context& ctx, std::string_view trigger) {
  if (hooks_.empty()) return {};
  Payload p = Base(kPreCompact);
  p.Trigger = trigger;
  Report report = Fire(ctx, p);
  Handle(report);
  std::string joined;
  for (const Outcome& o : report.Outcomes) {
    auto out = TrimSpace(o.Stdout);
    if (out.empty()) continue;
    if (!joined.empty()) joined += "\n";
    joined += out;
  }
  return joined;
}

bool Runner::Has(std::string_view event) const {
  for (const ResolvedHook& h : hooks_) {
    if (h.event == event) return true;
  }
  return false;
}

}  // namespace vusk::hook
