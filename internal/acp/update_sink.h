// What an editor sees of a session: the sink handed to the session's controller turns agent
// events into `session/update` notifications, approval requests and questions into
// `session/request_permission` requests, and hands the editor's choices back to the controller.
// It also replays a loaded session's history as updates.
//
//   auto sink = std::make_shared<acp::UpdateSink>(conn, session_id);
//   ... build the controller with `sink` as its event sink, enable interactive approval ...
//   sink->BindApprove([c](auto id, bool allow, bool session, bool persist) { c->Approve(...); });
//
// Emit never waits for the editor: each permission request runs on a thread of its own, which
// ends with the editor's reply, the turn's cancellation or the connection's shutdown. The
// notifier must outlive the sink; the sink's destructor waits for its own request threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/acp/conn.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/event/event.h"
#include "internal/provider/message.h"

namespace vusk::acp {

// Tool output longer than this (in bytes) is clipped in updates.
inline constexpr size_t kMaxResultChars = 8000;

struct PermissionOption {
  std::string OptionID;
  std::string Name;
  std::string Kind;
};

class UpdateSink : public event::Sink {
 public:
  using ApproveFn = std::function<void(const std::string& id, bool allow, bool session, bool persist)>;
  using AnswerFn = std::function<void(const std::string& id, std::vector<event::AskAnswer> answers)>;

  UpdateSink(Notifier& conn, std::string session_id);
  ~UpdateSink() override;
  UpdateSink(const UpdateSink&) = delete;
  UpdateSink& operator=(const UpdateSink&) = delete;

  // Unbound, approvals stay pending at the controller and questions unanswered.
  void BindApprove(ApproveFn approve);
  void BindAnswer(AnswerFn answer);

  void Emit(const event::Event& e) override;

  // The running prompt's context, which permission requests started meanwhile use; a
  // background context when no prompt runs.
  void SetTurnContext(const Context& ctx);
  void ClearTurnContext();
  Context CurrentTurnContext() const;

  // Sends a saved conversation as updates (tool calls as "completed").
  void Replay(const std::vector<provider::Message>& history);
  // Notifies `session/update` with this session's id; a write error is ignored.
  void Send(json::Value update);

  // Each asks the editor and always reports back exactly once (when bound).
  void RequestPermission(const Context& ctx, const event::Approval& approval);
  void RequestAsk(const Context& ctx, const event::Ask& ask);
  // The chosen label, or none (cancelled, another outcome, an error).
  std::optional<std::string> RequestAskQuestion(const Context& ctx, const std::string& ask_id,
                                                const event::AskQuestion& question);

  // Waits until no permission request of this sink is running.
  void WaitRequests();

 private:
  void StartTask(std::function<void()> task);

  Notifier& conn_;
  const std::string session_id_;
  mutable std::mutex mu_;  // guards everything below
  ApproveFn approve_;
  AnswerFn answer_;
  std::optional<Context> turn_ctx_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// The option names for allowing the call for the session and in the configuration; `grants`,
// when given, are the rules that allowing records (Read(<path>) for a read outside the
// workspace).
std::pair<std::string, std::string> ApprovalOptionNames(std::string_view tool, std::string_view subject,
                                                        const std::vector<std::string>& grants = {});
// The four choices of an approval, in the order the editor shows them.
std::vector<PermissionOption> ApprovalOptions(std::string_view tool, std::string_view subject,
                                              const std::vector<std::string>& grants = {});
// At most kMaxResultChars bytes, cut at a character boundary, with a note of what was cut.
std::string Clip(std::string_view text);
// The editor's kind of a tool ("read", "search", "execute", "edit" or "other").
std::string ToolKindFor(std::string_view tool);
json::Value TextBlock(std::string_view text);
// The arguments as raw JSON when they are non-empty valid JSON; none otherwise.
std::optional<json::Value> RawJSON(std::string_view arguments);

}  // namespace vusk::acp
