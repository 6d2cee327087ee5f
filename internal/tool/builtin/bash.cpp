#include "internal/tool/builtin/bash.h"

#include <cstdlib>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/evidence/ledger.h"
#include "internal/gitrun/gitrun.h"
#include "internal/permission/bash_readonly.h"
#include "internal/provider/line_reader.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/bash_args.h"
#include "internal/tool/builtin/bash_sandbox.h"
#include "internal/tool/builtin/shell_quotes.h"
#include "internal/outputcap/capped_output.h"
#include "internal/tool/builtin/bash_run.h"
#include "internal/tool/builtin/workspace.h"

extern char** environ;

namespace vusk::builtin {
namespace {

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute"},)"
    R"("run_in_background":{"type":"boolean","description":"Run detached: returns a job id immediately and keeps running across turns (no foreground timeout). Read new output with bash_output, wait with wait, stop it with kill_shell. Use for long-running commands like servers, watchers, or builds you don't need to block on."},)"
    R"("preserve_background_processes":{"type":"boolean","description":"After the shell command exits normally, keep any process-group members it intentionally left behind. Use only for deliberate daemonization, such as nohup/disown/setsid; cancellation and timeouts still kill the process group."}},)"
    R"("required":["command"]})";

constexpr std::string_view kPreferTools =
    "Use for builds, tests, git, package managers, etc. To search/read/list/edit/move files, "
    "prefer the dedicated tools (grep, read_file, ls, glob, edit_file, move_file) over shell "
    "grep/cat/ls/find/sed/mv/Move-Item \u2014 they behave identically on every OS. For symbol "
    "search or architecture questions, prefer LSP/read tools and targeted grep before shell "
    "commands.";

constexpr std::string_view kChainingError =
    "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' "
    "(both run regardless of the first's result), use 'if ($?) { ... }' for conditional "
    "chaining, or issue the commands as separate calls";

constexpr auto kDefaultTimeout = std::chrono::seconds(120);

// The environment of a tool that was given none: only variables a shell needs to work, so a
// stray instance can never hand the program's secrets to a command.
std::vector<std::string> AllowListedEnvironment() {
  static const char* const kNames[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL",
                                       "LANG", "TERM", "TMPDIR", "TZ"};
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    bool keep = name.rfind("LC_", 0) == 0;
    for (const char* allowed : kNames) keep = keep || name == allowed;
    if (keep) out.emplace_back(entry);
  }
  return out;
}

// `&&` or `||` outside quotes (quotes without escapes, as Windows PowerShell reads them).
bool HasUnquotedChaining(std::string_view command, std::string_view op) {
  return FindOutsideQuotes(command, [&](size_t i) { return command.substr(i, op.size()) == op; }) !=
         std::string_view::npos;
}

class BashTool : public tool::Tool {
 public:
  explicit BashTool(BashOptions options) : o_(std::move(options)) {}

  std::string Name() const override { return "bash"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

  std::string Description() const override {
    sandbox::Shell shell = Resolved();
    if (shell.Kind == sandbox::ShellBash) {
      return "Execute a command in the shell and return combined stdout/stderr. " +
             std::string(kPreferTools);
    }
    bool chaining = shell.SupportsChaining();
    return "Execute a command in the shell and return combined stdout/stderr. NOTE: bash is not "
           "available on this host \u2014 commands run under " +
           std::string(chaining ? "PowerShell 7 (pwsh)" : "Windows PowerShell") +
           ", so write PowerShell, not bash:\n  - chaining: " +
           std::string(chaining
                           ? "'&&' and '||' are parsed for conditional chaining; ';' runs both "
                             "regardless."
                           : "';' runs both regardless; 'if ($?) { ... }' is conditional. '&&' "
                             "and '||' are NOT parsed.") +
           "\n  - redirect/vars: $null not /dev/null; $env:VAR not $VAR; '2>$null' drops "
           "stderr.\n  - file ops: Get-ChildItem (ls), Get-Content (cat), Remove-Item -Recurse "
           "-Force (rm -rf), Copy-Item (cp), Select-String (grep).\n  - no "
           "head/tail/which/touch: use Select-Object -First/-Last N, (Get-Command x).Source, "
           "New-Item.\n  - multi-line text to a native exe (e.g. git commit -m): use a "
           "single-quoted here-string @'...'@ (closing '@ at column 0). " +
           std::string(kPreferTools);
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    BashArgs args = VUSK_TRY(DecodeBashArgs(raw));
    if (args.command.empty()) return Error::New("command is required");
    const sandbox::Shell shell = Resolved();
    if (!shell.SupportsChaining() &&
        (HasUnquotedChaining(args.command, "&&") || HasUnquotedChaining(args.command, "||"))) {
      return Error::New(std::string(kChainingError));
    }
    // A background job owns what it leaves behind: it lasts until all of that has ended.
    const sandbox::Lifetime lifetime = args.run_in_background ? sandbox::Lifetime::kDescendants
                                                              : sandbox::Lifetime::kCommand;
    // The conversation's sandbox where the call belongs to one: a new conversation never meets
    // what an earlier one left in its /tmp or running.
    sandbox::Session& sandbox = ctx.sandbox ? *ctx.sandbox : *session_;
    const sandbox::Spec spec = VUSK_TRY(CommandSandbox(o_.sb, o_.workDir, sandbox::Available));
    sandbox::CommandLine line = VUSK_TRY(sandbox.Command(spec, shell, args.command, lifetime));
    ShellRun run;
    run.wait_for_descendants = args.run_in_background;
    run.argv = std::move(line.argv);
    run.env = CommandEnv();
    // A git command the gate lets through as read-only runs with the programs that the
    // repository's own configuration names switched off (the gate asks where that cannot be).
    // Read at the start, not taken from the gate's look: the configuration it switches off is
    // the one git reads now. Where that cannot be, nothing runs.
    if (std::optional<std::string> repo = permission::ReadOnlyGitFolder(args.command, o_.workDir)) {
      Result<gitrun::SafeEnv> safe = gitrun::ProgramsOffEnv(*repo, run.env);
      if (!safe.ok()) {
        return Error::WithCause("git's own programs cannot be switched off: " + safe.error().Text(), safe.error());
      }
      run.env = std::move(safe->env);
    }
    // In the session's kept sandbox the environment is not bubblewrap's to edit.
    if (line.host) run.env = sandbox::InsideEnvironment(std::move(run.env));
    run.host = std::move(line.host);
    run.dir = o_.workDir;
    // Sandboxed or not, never in the program's session: a command must neither read the keys
    // typed into the program's terminal (`cat /dev/tty` counts as read-only) nor push its own.
    run.new_session = true;
    run.sandboxed = line.sandboxed;
    run.hold = std::move(line.hold);
    const bool preserve = args.preserve_background_processes;
    const sandbox::ShellKind kind = shell.Kind;
    const std::string command = args.command;
    run.reap = [preserve, kind, command](bool ended) {
      return shouldReapAfterRun(ended, preserve, kind, command);
    };
    if (args.run_in_background) return Background(ctx, std::move(run), command);
    return Foreground(ctx, std::move(run));
  }

 private:
  sandbox::Shell Resolved() const {
    if (!o_.shell.Path.empty()) return o_.shell;
    if (!o_.sb.Shell.Path.empty()) return o_.sb.Shell;
    return sandbox::ResolveShell("", "", nullptr);
  }

  std::vector<std::string> CommandEnv() const {
    if (!o_.frozenEnv.empty()) return o_.frozenEnv;
    if (o_.freezeEnvAtFirstCall && o_.env) {
      std::call_once(frozen_once_, [this] { frozen_ = bashCommandEnv(*o_.env); });
      return frozen_;
    }
    std::vector<std::string> base = o_.env ? *o_.env : AllowListedEnvironment();
    if (o_.sb.enforce()) return base;
    return bashCommandEnv(base);
  }

  tool::CallResult Foreground(const tool::CallContext& ctx, ShellRun run) const {
    Context run_ctx = ctx.ctx;
    std::function<void()> stop = [] {};
    const bool limited = o_.timeout.count() > 0;
    if (limited) std::tie(run_ctx, stop) = Context::WithTimeout(ctx.ctx, o_.timeout);
    // The turn's spill folder when the tool was given none: an output too long for memory is
    // then kept whole (to the spill file's limit) where the cut for the model points.
    outputcap::CappedOutput output(o_.head_bytes, o_.tail_bytes,
                                   o_.spill_dir.empty() ? ctx.spill_dir : o_.spill_dir);
    auto [progress, has_progress] = tool::ProgressFrom(ctx);
    run.sink = [&output, progress = progress, has_progress = has_progress](std::string_view c) {
      output.Write(c);
      if (has_progress) progress(c);
    };
    Status st = RunShellProcess(run_ctx, run);
    const bool timed_out = limited && run_ctx.Done() && !ctx.ctx.Done();
    stop();
    tool::CallResult result(output.Text());
    result.OutputFile = output.SpillFile();
    result.OutputFileKeptEachEnd = output.SpillKeptEachEnd();
    if (timed_out) {
      result.Err = Error::New(
          "command timed out (> " +
          provider::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(o_.timeout)) +
          ")");
    } else if (!st.ok()) {
      Error cause = std::move(st).error();
      result.Err = Error::WithCause("command exited: " + cause.Text(), cause);
    }
    return result;
  }

  tool::CallResult Background(const tool::CallContext& ctx, ShellRun run,
                              const std::string& command) const {
    if (!ctx.jobs) return Error::New("background execution is not available in this context");
    tool::JobInfo job = ctx.jobs->StartForSession(
        tool::SessionFromContext(ctx), "bash", commandPreview(command),
        [run = std::move(run)](const Context& job_ctx, tool::JobWriter& out) mutable
        -> Result<std::string> {
          run.sink = [&out](std::string_view chunk) { out.Write(chunk); };
          Status st = RunShellProcess(job_ctx, run);
          if (!st.ok()) return std::move(st).error();
          return std::string();
        });
    if (ctx.ledger) ctx.ledger->RecordBackgroundStart(job.ID, command);
    const std::string id = Quote(job.ID);
    return "Started background job " + id +
           ". It keeps running across turns; read new output with bash_output(job_id=" + id +
           "), wait for it with wait, or stop it with kill_shell(job_id=" + id + ").";
  }

  const BashOptions o_;
  mutable std::once_flag frozen_once_;
  mutable std::vector<std::string> frozen_;  // o_.freezeEnvAtFirstCall's, once learnt
  // The sandbox of calls that belong to no conversation, which ends with the tool.
  const std::shared_ptr<sandbox::Session> session_ = std::make_shared<sandbox::Session>();
};

}  // namespace

std::chrono::nanoseconds BashTimeout(std::optional<int64_t> configured_seconds) {
  int64_t seconds = configured_seconds.value_or(-1);
  if (seconds < 0) return kDefaultTimeout;
  return std::chrono::seconds(seconds);
}

tool::ToolPtr NewBashTool(BashOptions options) {
  return std::make_shared<BashTool>(std::move(options));
}

tool::ToolPtr bindBash(const BashBinding& binding) {
  BashOptions o;
  o.sb = binding.sb;
  o.shell = !binding.sb.Shell.Path.empty() ? binding.sb.Shell
                                           : sandbox::ResolveShell("", "", nullptr);
  o.workDir = binding.workDir;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(binding.timeout);
  // No environment given means the allow-list, never the program's whole environment.
  if (!binding.env.empty()) o.env = binding.env;
  o.spill_dir = binding.spill_dir;
  // In the sandbox the login shell cannot be asked (it may read anything but write nothing),
  // so its search path is learnt once, outside, from the environment as it is now.
  if (o.sb.enforce()) {
    if (!o.env) o.env = AllowListedEnvironment();
    o.freezeEnvAtFirstCall = true;
  }
  return NewBashTool(std::move(o));
}

tool::ToolPtr NewBash() { return NewBashTool(); }

tool::ToolPtr BindBash(const Workspace& ws, const std::vector<std::string>& /*roots*/) {
  // The shell's writes are confined by the sandbox's own write roots, not the writers' roots.
  return bindBash({ws.Bash, ws.Dir, ws.BashTimeout, ws.BashEnv, ws.SpillDir});
}

}  // namespace vusk::builtin
