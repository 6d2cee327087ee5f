// The "!" escape: a command line the user runs directly, with no permission rule or mode between
// (her own command is hers, 只读 included), yet in the conversation's sandbox as the model's
// commands are: it sees what they see, and what it leaves running ends with the conversation. In a
// session of its own (so a kill reaches everything it started) and with the children's
// environment (no stored keys). Its output streams as tool events. Also the look-up of finished
// tool calls, the account balance and the explanations of failed turns.
#include <poll.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/control/compose.h"
#include "internal/control/controller.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/outputcap/capped_output.h"
#include "internal/proc/command.h"
#include "internal/proc/proc.h"
#include "internal/provider/errors.h"
#include "internal/provider/line_reader.h"
#include "internal/provider/retry.h"

namespace vusk::control {
namespace {

void EmitTool(const event::SinkPtr& sink, event::Kind kind, event::Tool tool) {
  event::Event ev;
  ev.Kind = kind;
  ev.Tool = std::move(tool);
  sink->Emit(ev);
}

// What a "!" command keeps in memory: as much as the shell tool keeps from the start and the end.
constexpr size_t kShellHeadBytes = 256 * 1024;
constexpr size_t kShellTailBytes = 256 * 1024;

// The live view of a command's output: at most one progress event per period, each with at most
// a window of bytes; what a period could not show is named, not sent (the result has the kept
// output).
class ProgressCoalescer {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(100);
  static constexpr size_t kWindowBytes = 64 * 1024;

  ProgressCoalescer(event::SinkPtr sink, std::string id) : sink_(std::move(sink)), id_(std::move(id)) {}
  void Add(std::string_view chunk) {
    const size_t room = kWindowBytes - std::min(kWindowBytes, pending_.size());
    pending_.append(chunk.substr(0, room));
    skipped_ += chunk.size() - std::min(room, chunk.size());
    if (std::chrono::steady_clock::now() - last_ >= kPeriod) Flush();
  }
  void Flush() {
    last_ = std::chrono::steady_clock::now();
    if (pending_.empty() && skipped_ == 0) return;
    std::string text = std::move(pending_);
    pending_.clear();
    if (skipped_ > 0) text += "\n[... " + std::to_string(skipped_) + " bytes not shown live ...]\n";
    skipped_ = 0;
    EmitTool(sink_, event::Kind::ToolProgress, event::Tool{.ID = id_, .Output = std::move(text)});
  }

 private:
  event::SinkPtr sink_;
  std::string id_;
  std::string pending_;
  uint64_t skipped_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

std::string Controller::ShellCallID(const std::string& command) {
  const std::string base = "shell-" + FirstCodePoints(command, 32);
  std::lock_guard lock(mu_);
  const int n = ++shell_ids_[base];
  return n == 1 ? base : base + "-" + std::to_string(n);
}

bool Controller::RunShell(const std::string& command_line) {
  const std::string command(TrimSpace(command_line));
  if (command.empty()) {
    Notice(i18n::M().ShellExecEmpty);
    return true;
  }
  return RunGuarded(nullptr, nullptr,
                    [this, command](const tool::CallContext& turn) { return ShellBody(turn, command); });
}

Status Controller::ShellBody(const tool::CallContext& turn, const std::string& command) {
  sandbox::Shell shell = shell_;
  if (shell.Path.empty()) shell = sandbox::ResolveShell("", "", nullptr);
  const std::shared_ptr<sandbox::Session> sandbox = ConversationSandbox();
  sandbox::CommandLine line = VUSK_TRY(sandbox ? sandbox->Command(sandbox_spec_, shell, command)
                                               : sandbox::Command(sandbox_spec_, shell, command));
  if (line.argv.empty()) return Error::New("shell command: empty argument list");
  const std::string id = ShellCallID(command);
  EmitTool(sink_, event::Kind::ToolDispatch,
           event::Tool{.ID = id, .Name = "bash", .Args = "{\"command\":" + Quote(command) + "}"});

  auto [limit, stop] = Context::WithTimeout(turn.ctx, shell_timeout_);
  const auto started = std::chrono::steady_clock::now();
  proc::Command cmd(line.argv.front(), std::vector<std::string>(line.argv.begin() + 1, line.argv.end()));
  cmd.dir = workspace_root_;
  // In the conversation's kept sandbox the environment is not bubblewrap's to edit.
  cmd.env = line.host ? sandbox::InsideEnvironment(config::ChildEnvironment()) : config::ChildEnvironment();
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kToStdout;
  cmd.sys_proc_attr = proc::SysProcAttr{.Setsid = true};
  // Under a keeper, as the model's commands: nothing it starts slips away from the kill.
  proc::SetKeepDescendants(&cmd);
  cmd.keeper_host = line.host;
  if (line.sandboxed) proc::SetNoOutsideAbstractSockets(&cmd);

  outputcap::CappedOutput output(kShellHeadBytes, kShellTailBytes, turn.spill_dir);
  ProgressCoalescer progress(sink_, id);
  std::optional<Error> failure;
  if (Status st = cmd.Start(); !st.ok()) {
    failure = st.error();
  } else {
    const int fd = cmd.StdoutFd();
    bool killed = false;
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    char buf[65536];
    for (;;) {
      if (!killed && limit.Done()) {
        proc::KillTree(&cmd);
        killed = true;
        drain_until = std::chrono::steady_clock::now() + shell_wait_delay_;
      }
      if (drain_until && std::chrono::steady_clock::now() >= *drain_until) break;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        progress.Flush();
        continue;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view chunk(buf, static_cast<size_t>(n));
      output.Write(chunk);
      progress.Add(chunk);
    }
    progress.Flush();
    // The command may have closed its output and still run: the limit still holds.
    if (!killed) {
      auto reg = limit.OnCancel([&cmd] { proc::KillTree(&cmd); });
      Result<proc::ExitStatus> status = cmd.Wait();
      reg = Context::Registration();
      if (!status.ok()) {
        failure = status.error();
      } else if (!status->Success()) {
        failure = Error::New(status->String());
      }
      // What it leaves running is hers to keep, for as long as the conversation's sandbox lasts.
      if (!limit.Done()) proc::ReleaseDescendants(&cmd);
    } else {
      Result<proc::ExitStatus> status = cmd.Wait();
      failure = status.ok() ? Error::New(status->String()) : status.error();
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const bool timed_out = limit.Done() && !turn.ctx.Done();
  stop();

  event::Tool result{
      .ID = id, .Name = "bash", .Output = output.Text(), .Truncated = output.Cut(), .DurationMs = elapsed.count()};
  if (timed_out) {
    result.Err = i18n::Sprintf(i18n::M().ShellExecTimeoutFmt, provider::FormatDuration(shell_timeout_));
  } else if (failure) {
    result.Err = i18n::Sprintf(i18n::M().ShellExecFailedFmt, failure->Text());
  }
  EmitTool(sink_, event::Kind::ToolResult, std::move(result));
  return Ok();
}

std::optional<ToolResultData> Controller::ToolResult(const std::string& call_id) const {
  if (!executor_) return std::nullopt;
  const std::vector<provider::Message> msgs = History();
  for (size_t i = msgs.size(); i-- > 0;) {
    if (msgs[i].Role != "tool" || msgs[i].ToolCallID != call_id) continue;
    ToolResultData out{.Output = msgs[i].Content};
    for (size_t j = i; j-- > 0;) {
      if (msgs[j].Role != "assistant") continue;
      for (const provider::ToolCall& tc : msgs[j].ToolCalls) {
        if (tc.ID == call_id) {
          out.Args = tc.Arguments;
          return out;
        }
      }
    }
    return out;
  }
  return std::nullopt;
}

Result<std::optional<billing::Balance>> Controller::Balance(const Context& ctx) {
  if (TrimSpace(balance_url_).empty()) return std::optional<billing::Balance>{};
  if (balance_key_withheld_) {
    return Error::New("balance: balance_url " + Quote(std::string(TrimSpace(balance_url_))) +
                      " is not the provider's address; the API key is not sent there");
  }
  auto [limited, stop] = Context::WithTimeout(ctx, std::chrono::seconds(12));
  auto out = billing::FetchWithClient(limited, balance_client_.get(), balance_url_, balance_key_);
  stop();
  return out;
}

std::string ProviderBodyReason(std::string_view body) {
  if (body.empty()) return {};
  std::string reason(body);
  if (auto v = json::Parse(body); v.ok() && v->is_object()) {
    auto e = v->find("error");
    if (e != v->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string() && !m->get<std::string>().empty()) reason = m->get<std::string>();
    }
  }
  const std::string cut = FirstCodePoints(reason, 800);
  return cut.size() < reason.size() ? cut + "…" : reason;
}

std::optional<Error> Controller::ExplainError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  const i18n::Messages& m = i18n::M();
  if (provider::IsStreamInterrupted(*err)) {
    return Error::WithCause("model stream interrupted after recovery attempts: " + err->Text() +
                                ". The partial response was kept; retry or ask VUSK to continue",
                            *err);
  }
  if (provider::IsConnReset(*err)) {
    return Error::WithCause("model stream disconnected before completion after retry attempts: " + err->Text() +
                                ". Check the provider/proxy connection, then retry or ask VUSK to continue",
                            *err);
  }
  if (const auto* api = err->Find<provider::APIError>()) {
    std::string text;
    switch (api->Status) {
      case 400: text = m.ProviderErrBadRequest; break;
      case 401:
      case 403: text = m.ProviderErrAuth; break;
      case 402: text = m.ProviderErrInsufficientBalance; break;
      case 422: text = m.ProviderErrUnprocessable; break;
      case 429: text = m.ProviderErrRateLimited; break;
      case 500: text = m.ProviderErrServer; break;
      case 503: text = m.ProviderErrServerBusy; break;
      default: return err;
    }
    if (api->Status == 400 || api->Status == 422) {
      if (std::string reason = ProviderBodyReason(api->Body); !reason.empty()) text += "\n" + reason;
    }
    return Error::New(text);
  }
  if (const auto* auth = err->Find<provider::AuthError>()) {
    std::string text = auth->HasKey ? m.ProviderErrAuthRejected : m.ProviderErrAuth;
    if (!auth->KeyEnv.empty()) {
      text += auth->KeySource.empty() ? " (" + auth->KeyEnv + ")"
                                      : " (" + auth->KeyEnv + " from " + auth->KeySource + ")";
    }
    return Error::New(text);
  }
  return err;
}

}  // namespace vusk::control
