// Desktop notifications of the terminal front ends: when the agent needs the user (an approval,
// a question) or a turn ends, a user who switched to another window is told so. A notification
// sink wraps the front end's event sink; after passing each event on, it turns the interesting
// kinds into a notification through a sender. On Linux the platform sender runs `notify-send`
// (libnotify) with the title and body as plain arguments, never through a shell.
//
//   event::SinkPtr sink = notify::WithNotifications(front_end_sink, &cfg);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/event/event.h"

namespace vusk::notify {

struct Message {
  std::string Title;
  std::string Body;
};

inline constexpr std::string_view kTitle = "VUSK";
inline constexpr std::string_view kApprovalBody = "Approval needed";
inline constexpr std::string_view kAskBody = "Question needs your answer";
inline constexpr std::string_view kTurnDoneBody = "Turn finished";
inline constexpr std::string_view kTurnFailedBody = "Turn failed";

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status Send(const Message& message) = 0;
};
using SenderPtr = std::shared_ptr<Sender>;

// Runs `notify-send` found on the search path, in the child environment without stored keys.
// Send returns once the program started; a task of its own reaps it, and ends it when it has
// not finished after `limit`.
class PlatformSender final : public Sender {
 public:
  explicit PlatformSender(std::string program = "notify-send",
                          std::chrono::milliseconds limit = std::chrono::seconds(30))
      : program_(std::move(program)), limit_(limit) {}
  Status Send(const Message& message) override;

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
};

// The notification for one event, when the settings ask for one: approval requests, questions
// and turn ends (failed when the event carries an error). The sender's error is ignored.
void SendEvent(Sender* sender, const config::NotificationsConfig& cfg, const event::Event& ev);

// Passes every event to `inner`, then notifies. Readiness audits go to `inner` when it records
// them.
class Sink final : public event::Sink, public event::ReadinessAuditSink {
 public:
  Sink(event::SinkPtr inner, SenderPtr sender, config::NotificationsConfig cfg)
      : inner_(std::move(inner)), sender_(std::move(sender)), cfg_(cfg) {}
  void Emit(const event::Event& ev) override;
  void RecordReadinessAudit(const evidence::ReadinessAudit& audit) override;

 private:
  event::SinkPtr inner_;
  SenderPtr sender_;
  config::NotificationsConfig cfg_;
};

// The body as notify-send's argument: it reads C escapes in the body (not in the title), so each
// backslash is doubled to arrive as written.
std::string EscapeBody(std::string_view body);

using SenderFactory = std::function<SenderPtr()>;

// `inner` unchanged without a configuration or with notifications off; else a Sink with a copy
// of the settings and the factory's sender (a PlatformSender without a factory).
event::SinkPtr WithNotifications(event::SinkPtr inner, const config::Config* cfg,
                                 const SenderFactory& factory = {});

}  // namespace vusk::notify
