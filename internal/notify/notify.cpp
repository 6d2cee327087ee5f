#include "internal/notify/notify.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/config/child_env.h"
#include "internal/proc/proc.h"

namespace vusk::notify {
namespace {

// Reaps a started notifier on a task of its own; ends it (with what it started) past `limit`.
void ReapInBackground(std::shared_ptr<proc::Command> cmd, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([cmd, done, limit] {
    std::thread watchdog([cmd, done, limit] {
      std::unique_lock lock(done->mu);
      if (!done->cv.wait_for(lock, limit, [&] { return done->ended; })) proc::KillTree(cmd.get());
    });
    (void)cmd->Wait();
    {
      std::lock_guard lock(done->mu);
      done->ended = true;
    }
    done->cv.notify_all();
    watchdog.join();
  }).detach();
}

}  // namespace

std::string EscapeBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Status PlatformSender::Send(const Message& message) {
  // "--" ends the options, so a title or body that starts with "-" is shown, not parsed.
  auto cmd = std::make_shared<proc::Command>(
      program_, std::vector<std::string>{"--app-name=" + std::string(kTitle), "--", message.Title,
                                         EscapeBody(message.Body)});
  cmd->env = config::ChildEnvironment();
  cmd->stdin_mode = proc::Stdio::kNull;
  cmd->stdout_mode = proc::Stdio::kNull;
  cmd->stderr_mode = proc::Stdio::kNull;
  proc::SetProcessGroupKill(cmd.get());
  VUSK_TRY(cmd->Start());
  ReapInBackground(std::move(cmd), limit_);
  return Ok();
}

void SendEvent(Sender* sender, const config::NotificationsConfig& cfg, const event::Event& ev) {
  if (!cfg.Enabled || sender == nullptr) return;
  std::string_view body;
  switch (ev.Kind) {
    case event::Kind::ApprovalRequest:
      if (cfg.ApprovalRequest) body = kApprovalBody;
      break;
    case event::Kind::AskRequest:
      if (cfg.AskRequest) body = kAskBody;
      break;
    case event::Kind::TurnDone:
      if (cfg.TurnDone) body = ev.Err.has_value() ? kTurnFailedBody : kTurnDoneBody;
      break;
    default:
      break;
  }
  if (body.empty()) return;
  std::string text(body);
  // Why an approval asks (a path outside the workspace) says what is to be approved.
  if (ev.Kind == event::Kind::ApprovalRequest && !ev.Approval.Reason.empty()) {
    text += ": " + EscapeControls(ev.Approval.Reason);
  }
  (void)sender->Send(Message{std::string(kTitle), std::move(text)});
}

void Sink::Emit(const event::Event& ev) {
  if (inner_) inner_->Emit(ev);
  SendEvent(sender_.get(), cfg_, ev);
}

void Sink::RecordReadinessAudit(const evidence::ReadinessAudit& audit) {
  event::RecordReadinessAudit(inner_, audit);
}

event::SinkPtr WithNotifications(event::SinkPtr inner, const config::Config* cfg,
                                 const SenderFactory& factory) {
  if (cfg == nullptr || !cfg->Notifications.Enabled) return inner;
  SenderPtr sender = factory ? factory() : std::make_shared<PlatformSender>();
  return std::make_shared<Sink>(std::move(inner), std::move(sender), cfg->Notifications);
}

}  // namespace vusk::notify
